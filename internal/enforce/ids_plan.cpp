/*
 * Turns a list of timed address blocks into firewall commands for macOS pf, Linux nftables or the
 * Windows firewall, and runs them. Control passes from a check that the firewall is on to the
 * lease checks, which yield canonical leases, one per address, then to one platform builder and
 * last to the runner. Each plan replaces what the previous one installed, so the caller passes the
 * whole set and no state is kept here between calls. Expiry is handed to nftables as element
 * timeouts and to Windows as a scheduled task.
 */
#include "internal/enforce/ids_plan.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/unicode.h"
#include "internal/enforce/isolate.h"
#include "internal/enforce/pf.h"

namespace enforce {
namespace {

constexpr size_t kMaxLeases = 256;
constexpr auto kMaxLease = std::chrono::hours(24);
// Windows cleanup finds rules by this group and tasks by the folder below; after a change to
// either, it would no longer find what an earlier plan installed.
constexpr char kGroup[] = "Sentrovane Agent IDS";
constexpr char kTaskFolder[] = "\\SentrovaneIDS\\";
// The stock macOS pf.conf evaluates the anchors under com.apple/, so rules loaded here take effect
// without editing that file.
constexpr char kPfAnchor[] = "com.apple/vantor.ids";
// Every IDS script stops at its first failing command.
Step stoppingPowerShell(std::string_view script) { return powershell(kStopOnError + std::string(script)); }

// Leases checked, canonical and one per address (the one that ends last), in
// the order of their original address texts.
base::Result<std::vector<IDSLease>> checkedLeases(const std::vector<IDSLease>& leases,
                                                  const std::vector<std::string>& protectedIPs, base::Time now) {
  // The limit counts leases as given, before duplicates merge.
  if (leases.size() > kMaxLeases) return base::Fail("demasiados bloqueos IDS");
  std::vector<IDSLease> sorted = leases;
  // Sorting makes the plan the same whatever order the caller lists the leases in.
  std::stable_sort(sorted.begin(), sorted.end(), [](const IDSLease& a, const IDSLease& b) { return a.IP < b.IP; });
  std::vector<IDSLease> checked;
  for (IDSLease lease : sorted) {
    auto canonical = SafeIDSAddress(lease.IP, protectedIPs);
    if (!canonical) return std::unexpected(canonical.error());
    // The end must lie strictly after now and at most 24 hours ahead: exactly 24 h passes, one
    // second more fails the whole list.
    if (!lease.Until.After(now) || lease.Until.After(now.Add(kMaxLease))) {
      return base::Fail("vencimiento IDS no válido");
    }
    lease.IP = *canonical;
    auto same = std::find_if(checked.begin(), checked.end(), [&](const IDSLease& l) { return l.IP == lease.IP; });
    if (same == checked.end()) {
      checked.push_back(lease);
    } else if (lease.Until.After(same->Until)) {
      same->Until = lease.Until;
    }
  }
  return checked;
}

// Loading an anchor with -f replaces its rules, so an empty lease list sends empty input and
// clears it. The rules carry no end time; an ended lease disappears with the next plan that omits
// it.
Plan pfPlan(const std::vector<IDSLease>& leases) {
  std::string rules;
  for (const IDSLease& lease : leases) {
    rules += fmt::format("block drop quick from {0} to any\nblock drop quick from any to {0}\n", lease.IP);
  }
  return {Step{.Name = "pfctl", .Args = {"-a", kPfAnchor, "-f", "-"}, .Input = rules}};
}

// One set of the table; elements carry their remaining whole seconds.
std::string nftSet(char family, const std::vector<IDSLease>& leases, base::Time now) {
  std::vector<std::string> elements;
  for (const IDSLease& lease : leases) {
    // A colon is enough to tell the families apart, because checked leases hold canonical text
    // with mapped addresses already written as IPv4.
    const bool v6 = lease.IP.find(':') != std::string::npos;
    if (v6 != (family == '6')) continue;
    // The cast drops fractions, so 299.6 s becomes 299 s; 0.4 s would become 0 and is raised to 1
    // to keep the timeout positive.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lease.Until.Sub(now)).count();
    elements.push_back(fmt::format("{} timeout {}s", lease.IP, std::max<int64_t>(seconds, 1)));
  }
  std::string line = fmt::format(" set blocked{} {{ type {}; flags timeout;", family,
                                 family == '4' ? "ipv4_addr" : "ipv6_addr");
  // An empty set is still declared, without elements, because the chains refer to both sets.
  if (!elements.empty()) line += fmt::format(" elements = {{ {} }};", fmt::join(elements, ", "));
  return line + " }\n";
}

Plan nftPlan(bool enabled, const std::vector<IDSLease>& leases, base::Time now) {
  // Adding the table first lets the delete succeed when none exists. nft applies the whole input
  // as one transaction, so the old blocks stay until the new ones are in place. When disabled,
  // this line alone removes the table.
  std::string script = "add table inet vantor_ids\ndelete table inet vantor_ids\n";
  if (enabled) {
    script += "table inet vantor_ids {\n";
    script += nftSet('4', leases, now);
    script += nftSet('6', leases, now);
    // Priority -110 runs after connection tracking (-200), which ct state needs, and before the
    // usual filter priority 0. The log rules give no verdict, so logged packets go on, and policy
    // accept leaves them to other tables.
    script +=
        " chain input { type filter hook input priority -110; policy accept;\n"
        " ip saddr @blocked4 drop\n"
        " ip6 saddr @blocked6 drop\n"
        " ct state new tcp dport != { 80, 443 } limit rate 20/second burst 40 packets log prefix \"SVIDS \"\n"
        " ct state new udp dport != { 53, 443 } limit rate 20/second burst 40 packets log prefix \"SVIDS \"\n"
        " }\n"
        " chain output { type filter hook output priority -110; policy accept;\n"
        " ip daddr @blocked4 drop\n"
        " ip6 daddr @blocked6 drop\n"
        " }\n"
        // A blocked address reaches nothing this host routes for either.
        " chain forward { type filter hook forward priority -110; policy accept;\n"
        " ip saddr @blocked4 drop\n"
        " ip6 saddr @blocked6 drop\n"
        " ip daddr @blocked4 drop\n"
        " ip6 daddr @blocked6 drop\n"
        " }\n"
        "}\n";
  }
  return {Step{.Name = "nft", .Args = {"-f", "-"}, .Input = script}};
}

// Drops the fraction, so a Windows block ends up to a second early rather than late.
std::string rfc3339Seconds(base::Time t) { return base::Time::Unix(t.UnixSeconds()).UTC().Format(); }

// Builds the script that registers a task to delete both rules of a lease at its end.
// StartWhenAvailable runs the task later if the host was off at that moment, and Force replaces a
// task of the same name. The end argument must already be quoted for PowerShell.
std::string expiryTaskScript(const std::string& name, const std::string& end) {
  // The task unregisters itself last: with stop-on-error, a failed rule removal leaves the task
  // registered.
  const std::string removal = fmt::format(
      "{}Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object {{ $_.Group -eq {} -and $_.Name -like {} }} "
      "| Remove-NetFirewallRule; Unregister-ScheduledTask -TaskPath {} -TaskName {} -Confirm:$false",
      kStopOnError, quotedPS(kGroup), quotedPS(name + "-*"), quotedPS(kTaskFolder), quotedPS(name));
  // Base64 holds no quotes, so the removal script needs no second level of escaping inside the
  // argument.
  const std::string argument = quotedPS("-NoProfile -NonInteractive -EncodedCommand " + encodedPS(removal));
  return fmt::format(
      "$ts=New-Object -ComObject Schedule.Service; $ts.Connect(); try {{ $null=$ts.GetFolder('\\SentrovaneIDS') }} "
      "catch {{ $null=$ts.GetFolder('\\').CreateFolder('SentrovaneIDS') }}; $a=New-ScheduledTaskAction -Execute "
      "($env:SystemRoot+'\\System32\\WindowsPowerShell\\v1.0\\powershell.exe') -Argument {}; "
      "$t=New-ScheduledTaskTrigger -Once -At ([DateTimeOffset]::Parse({}).LocalDateTime); "
      "$s=New-ScheduledTaskSettingsSet -StartWhenAvailable -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries; "
      "Register-ScheduledTask -TaskPath {} -TaskName {} -Action $a -Trigger $t -Settings $s -User 'SYSTEM' "
      "-RunLevel Highest -Force | Out-Null",
      argument, end, quotedPS(kTaskFolder), quotedPS(name));
}

// Refuses to create a rule whose end is two seconds away or less. The store is persistent, so a
// rule created after its expiry task had run would outlive the lease.
std::string ruleScript(const std::string& name, const std::string& end, const std::string& address,
                       std::string_view direction) {
  const std::string rule = quotedPS(name + "-" + std::string(direction));
  return fmt::format(
      "if ([DateTimeOffset]::Parse({}).UtcDateTime -le [DateTime]::UtcNow.AddSeconds(2)) {{ throw 'IDS lease "
      "expired before rule creation' }}; New-NetFirewallRule -PolicyStore PersistentStore -Name {} -DisplayName {} "
      "-Group {} -RemoteAddress {} -Direction {} -Action Block -Protocol Any -Profile Any -Enabled True",
      end, rule, rule, quotedPS(kGroup), quotedPS(address), direction);
}

Plan windowsPlan(const std::vector<IDSLease>& leases) {
  Plan plan = {stoppingPowerShell(fmt::format(
      "Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object {{ $_.Group -eq {} }} | "
      "Remove-NetFirewallRule; Get-ScheduledTask | Where-Object {{ $_.TaskPath -eq {} }} | "
      "Unregister-ScheduledTask -Confirm:$false",
      quotedPS(kGroup), quotedPS(kTaskFolder)))};
  for (const IDSLease& lease : leases) {
    const std::string name = idsName(lease.IP);
    const std::string end = quotedPS(rfc3339Seconds(lease.Until));
    // The task comes before the rules: if a later step fails, a task without rules remains, not a
    // persistent rule that nothing removes.
    plan.push_back(stoppingPowerShell(expiryTaskScript(name, end)));
    plan.push_back(stoppingPowerShell(ruleScript(name, end, lease.IP, "Inbound")));
    plan.push_back(stoppingPowerShell(ruleScript(name, end, lease.IP, "Outbound")));
  }
  return plan;
}

// Platforms other than these two pass without a query; IDSPlan rejects the unsupported ones later.
base::Status checkFirewallOn(const base::Context& context, Runner& runner, std::string_view platform) {
  if (platform == "darwin") {
    base::Result<bool> enabled = PFEnabled(context, runner);
    if (!enabled) return std::unexpected(enabled.error());
    if (!*enabled) return base::Fail("IDS: pf apagado; no se instala bloqueo");
  } else if (platform == "windows") {
    StepOutput read = query(context, runner, stoppingPowerShell(kFirewallProfileQuery));
    if (!read.status) return read.status;
    auto profiles = ParseFirewallProfiles(read.output);
    if (!profiles) return std::unexpected(profiles.error());
    // A missing profile counts as a failure, since its state is unknown.
    if (profiles->size() != 3) return base::Fail("IDS: no se pudo verificar los tres perfiles de firewall");
    for (const FirewallProfile& profile : *profiles) {
      if (!profile.Enabled) return base::Fail("IDS: firewall apagado en un perfil; no se instala bloqueo");
    }
  }
  return {};
}

}  // namespace

std::optional<IPAddress> UsableIDSAddress(std::string_view text) {
  std::optional<IPAddress> address = parseAddress(text);
  if (!address) return std::nullopt;
  const uint128 v = address->value;
  if (address->v4) {
    const auto a = static_cast<uint32_t>(v);
    const bool unusable = a == 0 || a >> 24 == 127 || a >> 16 == 0xa9fe || a >> 28 == 0xe || a == 0xffffffffu;
    if (unusable) return std::nullopt;
    return address;
  }
  const auto top16 = static_cast<uint16_t>(v >> 112);
  // Rejects ::, ::1, multicast ff00::/8 and link-local fe80::/10. The mask keeps the top ten bits,
  // so febf gives fe80 and is refused, while fec0 stays fec0 and passes.
  const bool unusable = v == 0 || v == 1 || top16 >> 8 == 0xff || (top16 & 0xffc0) == 0xfe80;
  if (unusable) return std::nullopt;
  return address;
}

base::Result<std::string> SafeIDSAddress(std::string_view address, const std::vector<std::string>& protectedIPs) {
  std::optional<IPAddress> ip = UsableIDSAddress(address);
  if (!ip) return base::Fail("IP IDS no utilizable");
  if (protectedIPs.empty()) return base::Fail("sin inventario de exclusiones IDS");
  // Parsed values are compared, so a mapped spelling cannot slip past its IPv4 entry. An
  // unreadable entry fails the check, because the address cannot be compared with it.
  for (const std::string& entry : protectedIPs) {
    std::optional<IPAddress> other = parseAddress(entry);
    if (!other) return base::Fail("exclusión IDS no válida");
    if (*other == *ip) return base::Fail("IP protegida de consola, gateway o endpoint");
  }
  return addressText(*ip);
}

base::Result<Plan> IDSPlan(std::string_view platform, bool enabled, const std::vector<IDSLease>& leases,
                           const std::vector<std::string>& protectedIPs, base::Time now) {
  // The leases are checked before the switch and the platform, so a bad lease gives the same error
  // on all of them, even while the IDS is off.
  auto checked = checkedLeases(leases, protectedIPs, now);
  if (!checked) return std::unexpected(checked.error());
  if (!enabled && !checked->empty()) return base::Fail("bloqueos con IDS apagado");
  if (platform == "darwin") return pfPlan(*checked);
  if (platform == "linux") return nftPlan(enabled, *checked, now);
  if (platform == "windows") return windowsPlan(*checked);
  return base::Fail(fmt::format("plataforma IDS no compatible: {}", platform));
}

base::Status ApplyIDS(const base::Context& context, Runner& runner, std::string_view platform, bool enabled,
                      const std::vector<IDSLease>& leases, const std::vector<std::string>& protectedIPs,
                      base::Time now) {
  // Without leases there is no firewall query, so old blocks can be cleared while the firewall is
  // off.
  if (!leases.empty()) {
    if (base::Status on = checkFirewallOn(context, runner, platform); !on) return on;
  }
  auto plan = IDSPlan(platform, enabled, leases, protectedIPs, now);
  if (!plan) return std::unexpected(plan.error());
  return Apply(context, runner, *plan);
}

// Callers pass canonical text, so all spellings of an address share one name. The 24 hex digits
// also keep IPv6 colons out of it.
std::string idsName(std::string_view address) {
  const std::string digest = base::Sha256(address);
  return "VantorAgent-IDS-" + base::HexEncode(std::string_view(digest).substr(0, 12));
}

std::string encodedPS(std::string_view script) {
  std::string utf16;
  for (size_t pos = 0; pos < script.size();) {
    const base::DecodedRune decoded = base::DecodeRune(script, pos);
    pos += decoded.size;
    auto unit = [&](uint32_t u) {
      utf16 += static_cast<char>(u & 0xff);
      utf16 += static_cast<char>(u >> 8);
    };
    if (decoded.rune < 0x10000) {
      unit(decoded.rune);
    } else {
      // Above U+FFFF a rune becomes a surrogate pair: U+1F6E1 leaves 0xF6E1, giving D83D and DEE1,
      // written low byte first.
      const uint32_t r = decoded.rune - 0x10000;
      unit(0xd800 + (r >> 10));
      unit(0xdc00 + (r & 0x3ff));
    }
  }
  return base::Base64Encode(utf16);
}

}  // namespace enforce
