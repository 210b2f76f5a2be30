/*
 * Builds the command plans that cut a computer off from the network and reconnect it; nothing here
 * runs a command. Isolation first checks the endpoint list, then hands the checked copy to the
 * builder for the platform. Only the netsh builder needs the address arithmetic at the end: it
 * turns the endpoints into the ranges around them and blocks those. Lifting works from the same
 * anchor, table and rule names that isolating used, so the two sides must change together. On
 * windows, profiles read before isolating can be passed back in to restore the earlier policy.
 */
#include "internal/enforce/isolate.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/gofmt.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/enforce/patterns.h"

namespace enforce {
namespace {

constexpr char kIsolateAnchor[] = "com.apple/vantor.isolate";
constexpr char kIsolateTable[] = "vantor_isolate";
// The whole name= argument goes to both add and delete. netsh deletes every rule carrying a name,
// so one delete per name clears any number of endpoints.
constexpr char kAllowName[] = "name=Sentrovane Isolate";
constexpr char kBlockName[] = "name=Sentrovane Isolate Block";

std::string familyWord(const std::string& ip) { return ip.find(':') != std::string::npos ? "ip6" : "ip"; }

// In pf the last matching rule wins unless a rule says quick. The opening block is therefore the
// default, and each quick pass ends evaluation before that default applies.
Step pfIsolateStep(const std::vector<Endpoint>& endpoints) {
  std::string input =
      "block drop all\n"
      "pass quick on lo0 all\n"
      "pass quick proto udp from any port 68 to any port 67 keep state\n"
      "pass quick proto udp from any port 67 to any port 68\n"
      "pass quick inet6 proto udp from any port 546 to any port 547 keep state\n"
      "pass quick inet6 proto udp from any port 547 to any port 546\n"
      "pass quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol, routeradv }\n";
  // Replies from the console come back through the kept state, so no inbound rule is needed for
  // them.
  for (const Endpoint& e : endpoints) input += fmt::format("pass out quick proto tcp to {} port {} keep state\n", e.IP, e.Port);
  return Step{.Name = "pfctl", .Args = {"-a", kIsolateAnchor, "-f", "-"}, .Input = std::move(input)};
}

// A drop in one nftables base chain is final, while an accept ends only that chain. These policies
// therefore hold whatever other tables accept, and another table can still drop what is accepted
// here.
Plan nftIsolatePlan(const std::vector<Endpoint>& endpoints) {
  constexpr char kNeighbours[] =
      "    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-router-solicit } accept\n";
  std::string inbound, outbound;
  for (const Endpoint& e : endpoints) {
    // Requiring an established connection admits replies only: a new connection sent from the
    // console's address and port is dropped.
    inbound += fmt::format("    {} saddr {} tcp sport {} ct state established accept\n", familyWord(e.IP), e.IP, e.Port);
    outbound += fmt::format("    {} daddr {} tcp dport {} accept\n", familyWord(e.IP), e.IP, e.Port);
  }
  // DHCP replies are matched by ports alone, because the requests go to broadcast or multicast
  // addresses and connection tracking may not tie the answer to them.
  inbound += "    udp sport 67 udp dport 68 accept\n    udp sport 547 udp dport 546 accept\n";
  inbound += kNeighbours;
  outbound += "    udp sport 68 udp dport 67 accept\n    udp sport 546 udp dport 547 accept\n";
  outbound += kNeighbours;
  // Doubled braces are fmt's escape for a single brace in the script.
  std::string script = fmt::format(
      "table inet {} {{\n  chain input {{\n    type filter hook input priority -100; policy drop;\n    iif lo accept\n{}  }}\n",
      kIsolateTable, inbound);
  script += fmt::format("  chain output {{\n    type filter hook output priority -100; policy drop;\n    oif lo accept\n{}",
                        outbound);
  // Appended without fmt, so braces are single from here on.
  script += "  }\n";
  // Nothing is routed through an isolated host (containers, virtual
  // machines, a shared connection); deleting the table routes again.
  script += "  chain forward {\n    type filter hook forward priority -100; policy drop;\n  }\n}\n";
  // Loading into an existing table would add rules to its chains and keep the old endpoints
  // reachable, so the table is deleted first. On a first run there is none, hence best effort.
  return {Step{.Name = "nft", .Args = {"delete", "table", "inet", kIsolateTable}, .BestEffort = true},
          Step{.Name = "nft", .Args = {"-f", "-"}, .Input = std::move(script)}};
}

Step netsh(std::vector<std::string> args, bool best_effort = false) {
  args.insert(args.begin(), "advfirewall");
  return Step{.Name = "netsh", .Args = std::move(args), .BestEffort = best_effort};
}

// Windows lets a block rule override an allow rule. The blocks therefore cover every address
// except the endpoints, rather than all addresses with exceptions.
base::Result<Plan> netshIsolatePlan(const std::vector<Endpoint>& endpoints) {
  auto ranges = everythingExcept(endpoints);
  if (!ranges) return std::unexpected(ranges.error());
  const std::string remote = "remoteip=" + *ranges;
  Plan plan = {netsh({"firewall", "delete", "rule", kAllowName}, true)};
  for (const Endpoint& e : endpoints) {
    plan.push_back(netsh({"firewall", "add", "rule", kAllowName, "dir=out", "action=allow", "protocol=TCP",
                          "remoteip=" + e.IP, fmt::format("remoteport={}", e.Port)}));
  }
  plan.push_back(netsh({"firewall", "delete", "rule", kBlockName}, true));
  for (std::string direction : {"in", "out"}) {
    for (std::string protocol : {"TCP", "ICMPv4", "ICMPv6"}) {
      plan.push_back(netsh({"firewall", "add", "rule", kBlockName, "dir=" + direction, "action=block",
                            "protocol=" + protocol, remote}));
    }
    // Local ports 68 and 546 are left out because a block covering them would defeat the DHCP and
    // DHCPv6 allow rules below.
    plan.push_back(netsh({"firewall", "add", "rule", kBlockName, "dir=" + direction, "action=block", "protocol=UDP",
                          "localport=1-67,69-545,547-65535", remote}));
  }
  for (auto [local, peer] : {std::pair{"68", "67"}, std::pair{"546", "547"}}) {
    for (std::string direction : {"in", "out"}) {
      plan.push_back(netsh({"firewall", "add", "rule", kAllowName, "dir=" + direction, "action=allow", "protocol=UDP",
                            std::string("localport=") + local, std::string("remoteport=") + peer}));
    }
  }
  // The default turns to block only after the console's allow rules are in place. Other ports on a
  // console address lie outside the block ranges and fall to this default.
  plan.push_back(netsh({"set", "allprofiles", "firewallpolicy", "blockinbound,blockoutbound"}));
  // A policy has no effect on a profile that is switched off.
  plan.push_back(netsh({"set", "allprofiles", "state", "on"}));
  return plan;
}

// The endpoints checked, mapped IPv4 addresses written as IPv4.
base::Result<std::vector<Endpoint>> checkEndpoints(const std::vector<Endpoint>& endpoints) {
  if (endpoints.empty()) return base::Fail("sin dirección del plano de control: aislar dejaría el equipo sin retorno");
  std::vector<Endpoint> checked;
  for (const Endpoint& e : endpoints) {
    auto address = parseAddress(e.IP);
    // One bad endpoint refuses the whole list. The address text is later pasted into scripts and
    // arguments, so it must parse first.
    if (!address || e.Port < 1 || e.Port > 65535) {
      return base::Fail(fmt::format("dirección de control no válida: {}:{}", e.IP, e.Port));
    }
    const bool mapped = address->v4 && e.IP.find(':') != std::string::npos;
    checked.push_back(Endpoint{.IP = mapped ? addressText(*address) : e.IP, .Port = e.Port});
  }
  return checked;
}

}  // namespace

base::Result<Plan> IsolatePlan(std::string_view platform, const std::vector<Endpoint>& endpoints) {
  // Endpoints are checked before the platform, so an empty list is reported even on an unsupported
  // one.
  auto checked = checkEndpoints(endpoints);
  if (!checked) return std::unexpected(checked.error());
  if (platform == "darwin") return Plan{pfIsolateStep(*checked)};
  if (platform == "linux") return nftIsolatePlan(*checked);
  if (platform == "windows") return netshIsolatePlan(*checked);
  return std::unexpected(unsupportedPlatform(platform));
}

base::Result<Plan> UnisolatePlan(std::string_view platform, const std::vector<FirewallProfile>& saved) {
  if (platform != "windows" || saved.empty()) return unisolateDefault(platform);
  Plan plan;
  for (const FirewallProfile& p : saved) {
    // The name is placed unquoted in a PowerShell command, so the whole of it must match. A
    // mismatch discards the steps built so far.
    if (!RE2::FullMatch(p.Name, profileNamePattern())) {
      return base::Fail("perfil del firewall desconocido " + base::Quote(p.Name));
    }
    plan.push_back(powershell(fmt::format("Set-NetFirewallProfile -Name {} -Enabled {} -DefaultInboundAction {} "
                                          "-DefaultOutboundAction {}",
                                          p.Name, p.Enabled ? "True" : "False", p.Inbound, p.Outbound)));
  }
  plan.push_back(netsh({"firewall", "delete", "rule", kAllowName}, true));
  plan.push_back(netsh({"firewall", "delete", "rule", kBlockName}, true));
  return plan;
}

base::Result<Plan> unisolateDefault(std::string_view platform) {
  if (platform == "darwin") return Plan{Step{.Name = "pfctl", .Args = {"-a", kIsolateAnchor, "-F", "all"}}};
  if (platform == "windows") {
    return Plan{netsh({"set", "allprofiles", "firewallpolicy", "blockinbound,allowoutbound"}),
                netsh({"firewall", "delete", "rule", kAllowName}, true),
                netsh({"firewall", "delete", "rule", kBlockName}, true)};
  }
  // Not best effort: lifting when the table is absent fails.
  if (platform == "linux") return Plan{Step{.Name = "nft", .Args = {"delete", "table", "inet", kIsolateTable}}};
  return std::unexpected(unsupportedPlatform(platform));
}

base::Result<std::vector<FirewallProfile>> ParseFirewallProfiles(std::string_view text) {
  std::string document = base::TrimSpace(text);
  // ConvertTo-Json prints a single object without brackets; wrapping it lets one array reader
  // serve both forms.
  if (document.starts_with("{")) document = "[" + document + "]";
  std::vector<FirewallProfile> profiles;
  if (auto read = base::json::Unmarshal(document, profiles); !read) {
    return std::unexpected(base::Error::Wrap("perfiles del firewall", read.error()));
  }
  for (FirewallProfile& p : profiles) {
    if (!RE2::FullMatch(p.Name, profileNamePattern())) {
      return base::Fail("perfil del firewall desconocido " + base::Quote(p.Name));
    }
    for (std::string* action : {&p.Inbound, &p.Outbound}) {
      if (*action != "Allow" && *action != "Block") *action = "NotConfigured";
    }
  }
  return profiles;
}

base::Result<std::string> everythingExcept(const std::vector<Endpoint>& endpoints) {
  std::vector<IPAddress> v4, v6;
  for (const Endpoint& e : endpoints) {
    auto address = parseAddress(e.IP);
    if (!address) return base::Fail("dirección de la consola no válida: " + e.IP);
    (address->v4 ? v4 : v6).push_back(*address);
  }
  // A family without endpoints yields one range covering all of it, so it is blocked entirely.
  std::vector<std::string> ranges = gaps(v4, {.v4 = true, .value = 0}, {.v4 = true, .value = familyMax(true)});
  for (std::string& r : gaps(v6, {.v4 = false, .value = 0}, {.v4 = false, .value = familyMax(false)})) {
    ranges.push_back(std::move(r));
  }
  std::string joined;
  for (const std::string& r : ranges) joined += (joined.empty() ? "" : ",") + r;
  return joined;
}

std::vector<std::string> gaps(std::vector<IPAddress> addresses, const IPAddress& first, const IPAddress& last) {
  auto by_value = [](const IPAddress& a, const IPAddress& b) { return a.value < b.value; };
  std::sort(addresses.begin(), addresses.end(), by_value);
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  auto range = [&](uint128 low, uint128 high) {
    return addressText({.v4 = first.v4, .value = low}) + "-" + addressText({.v4 = first.v4, .value = high});
  };
  std::vector<std::string> result;
  uint128 current = first.value;
  for (const IPAddress& a : addresses) {
    if (a.value > current) result.push_back(range(current, a.value - 1));
    // Nothing follows the family's highest address, and adding one to the IPv6 maximum would wrap
    // to zero and reopen the whole family.
    if (a.value == familyMax(first.v4)) return result;
    current = a.value + 1;
  }
  result.push_back(range(current, last.value));
  return result;
}

}  // namespace enforce
