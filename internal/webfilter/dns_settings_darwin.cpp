// macOS: network services through networksetup, the system's first resolver
// through scutil, and the cache flushes after every change.
#include <algorithm>

#include "internal/base/gofmt.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/dns_settings_platforms.h"

namespace webfilter {

namespace {

// Checks every service name before any step is built, so that a refused
// name leaves no half plan.
base::Status checkServiceNames(const Snapshot& snapshot) {
  for (const DarwinService& service : snapshot.Darwin) {
    if (auto ok = darwinServiceName(service.Name); !ok) return ok;
  }
  return {};
}

// Every server is an argument of its own, in order of preference. networksetup replaces the whole
// list of the service, so callers pass the complete list and not an addition.
enforce::Step setDNSServers(const std::string& service, std::vector<std::string> servers) {
  enforce::Step step{.Name = "networksetup", .Args = {"-setdnsservers", service}};
  step.Args.insert(step.Args.end(), servers.begin(), servers.end());
  return step;
}

// Comes last in both plans, after the new servers are set, so that names cached from the old ones
// are asked again. The HUP signal makes mDNSResponder drop its cache.
enforce::Plan darwinFlush() {
  return {{.Name = "dscacheutil", .Args = {"-flushcache"}, .BestEffort = true},
          {.Name = "killall", .Args = {"-HUP", "mDNSResponder"}, .BestEffort = true}};
}

}  // namespace

// A service takes two lines, "(1) Wi-Fi" and then "(Hardware Port: Wi-Fi, Device: en0)". The first
// only sets current; the name is kept once the second shows a device. "Device: )" trims to nothing
// and drops the service, and "(*)" marks a disabled one.
std::vector<std::string> ParseDarwinServiceOrder(std::string_view text) {
  std::vector<std::string> names;
  std::string current;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string line = base::TrimSpace(raw);
    if (line.starts_with("(*)")) {
      current.clear();
    } else if (line.starts_with("(Hardware Port:")) {
      std::string device;
      if (size_t at = line.find("Device:"); at != std::string::npos) {
        std::string_view rest = std::string_view(line).substr(at + 7);
        if (!rest.empty() && rest.back() == ')') rest.remove_suffix(1);
        device = base::TrimSpace(rest);
      }
      if (!current.empty() && !device.empty()) names.push_back(current);
      // Tested last because the two kinds of line above also begin with "(". Cutting at the first
      // ") " keeps later brackets: "(3) VPN (Work) 2" gives "VPN (Work) 2".
      current.clear();
    } else if (line.starts_with("(")) {
      if (size_t close = line.find(") "); close != std::string::npos && close >= 1) {
        current = base::TrimSpace(std::string_view(line).substr(close + 2));
      }
    }
  }
  return names;
}

// Words that are not addresses fall out in validIPs, so the sentence networksetup prints for a
// service without servers gives an empty list.
std::vector<std::string> ParseDarwinServers(std::string_view text) {
  std::vector<std::string> fields;
  for (std::string_view field : whitespaceFields(text)) fields.emplace_back(field);
  return validIPs(fields);
}

std::vector<std::string> ParseScutilDNS(std::string_view text) {
  std::string servers;
  bool inFirst = false;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string line = base::TrimSpace(raw);
    if (line.starts_with("resolver #")) {
      // The next resolver heading ends the scan. That also keeps out the scoped section of the
      // output, where numbering starts at #1 again.
      if (inFirst) break;
      inFirst = line == "resolver #1";
      continue;
    }
    if (!inFirst || !line.starts_with("nameserver[")) continue;
    // Cuts at the first colon, the one after "nameserver[0]", so the colons inside an IPv6 address
    // survive.
    if (size_t colon = line.find(':'); colon != std::string::npos) {
      servers += base::TrimSpace(std::string_view(line).substr(colon + 1)) + "\n";
    }
  }
  return ParseDarwinServers(servers);
}

// The name is passed back to networksetup as an argument: a leading dash would read as an option,
// and a NUL would cut the argument short.
base::Status darwinServiceName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find('\0') != std::string_view::npos ||
      name.find('\n') != std::string_view::npos) {
    return base::Fail("servicio de red no válido: " + base::Quote(name));
  }
  return {};
}

// Returns a reference into service, which must outlive its use. Manual servers win; Effective
// stands in only when there are none.
const base::Slice<std::string>& darwinOriginals(const DarwinService& service) {
  return service.Manual.empty() ? service.Effective : service.Manual;
}

base::Result<Snapshot> readDarwin(const base::Context& ctx, const CommandFunc& run) {
  auto order = run(ctx, "networksetup", {"-listnetworkserviceorder"});
  if (!order) return base::Fail(order.error());
  std::vector<std::string> effective;
  // A failing scutil is tolerated and leaves Effective empty; darwinInstallPlan then skips
  // services without manual servers. A failing networksetup ends the read.
  if (auto scutil = run(ctx, "scutil", {"--dns"})) effective = ParseScutilDNS(*scutil);

  Snapshot snapshot{.Platform = "darwin"};
  for (const std::string& name : ParseDarwinServiceOrder(*order)) {
    auto servers = run(ctx, "networksetup", {"-getdnsservers", name});
    if (!servers) return base::Fail(servers.error());
    snapshot.Darwin.push_back(
        {.Name = name, .Manual = orNil(ParseDarwinServers(*servers)), .Effective = orNil(effective)});
  }
  snapshot.TakenAt = base::Time::Now().UTC();
  return snapshot;
}

base::Result<enforce::Plan> darwinInstallPlan(const Snapshot& snapshot) {
  if (auto ok = checkServiceNames(snapshot); !ok) return base::Fail(ok.error());
  enforce::Plan plan;
  for (const DarwinService& service : snapshot.Darwin) {
    std::vector<std::string> servers = validIPs(darwinOriginals(service));
    if (servers.empty()) continue;
    servers.insert(servers.begin(), "127.0.0.1");
    plan.push_back(setDNSServers(service.Name, std::move(servers)));
  }
  std::ranges::copy(darwinFlush(), std::back_inserter(plan));
  return plan;
}

base::Result<enforce::Plan> darwinRestorePlan(const Snapshot& snapshot) {
  if (auto ok = checkServiceNames(snapshot); !ok) return base::Fail(ok.error());
  enforce::Plan plan;
  for (const DarwinService& service : snapshot.Darwin) {
    // Reads Manual alone, not darwinOriginals: writing Effective would turn servers learned from
    // the network into fixed ones.
    std::vector<std::string> servers = validIPs(service.Manual);
    // "Empty" hands the service back to the servers DHCP gives.
    if (servers.empty()) servers = {"Empty"};
    plan.push_back(setDNSServers(service.Name, std::move(servers)));
  }
  std::ranges::copy(darwinFlush(), std::back_inserter(plan));
  return plan;
}

}  // namespace webfilter
