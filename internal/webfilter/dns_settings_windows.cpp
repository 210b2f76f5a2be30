// Windows: the adapters that are up, read and changed through PowerShell's
// DNS client cmdlets.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/dns_settings_platforms.h"

namespace webfilter {

// Prints one JSON list of the adapters that are up, a single one included.
// dhcp_v4/dhcp_v6: no NameServer value set by hand in the registry.
const std::string_view kWindowsReadScript =
    R"ps($ErrorActionPreference='Stop'
$list = @()
foreach ($a in @(Get-NetAdapter | Where-Object { $_.Status -eq 'Up' })) {
  $v4 = @((Get-DnsClientServerAddress -InterfaceIndex $a.ifIndex -AddressFamily IPv4).ServerAddresses)
  $v6 = @((Get-DnsClientServerAddress -InterfaceIndex $a.ifIndex -AddressFamily IPv6).ServerAddresses | Where-Object { $_ -notlike 'fec0:*' })
  $k4 = Get-ItemProperty -Path ('HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\' + $a.InterfaceGuid) -Name NameServer -ErrorAction SilentlyContinue
  $k6 = Get-ItemProperty -Path ('HKLM:\SYSTEM\CurrentControlSet\Services\Tcpip6\Parameters\Interfaces\' + $a.InterfaceGuid) -Name NameServer -ErrorAction SilentlyContinue
  $list += [pscustomobject]@{
    index = $a.ifIndex
    alias = $a.Name
    dhcp_v4 = [string]::IsNullOrWhiteSpace([string]$k4.NameServer)
    dhcp_v6 = [string]::IsNullOrWhiteSpace([string]$k6.NameServer)
    ipv4 = $v4
    ipv6 = $v6
  }
}
ConvertTo-Json -InputObject @($list) -Depth 3 -Compress)ps";

namespace {

// Both plan builders run this before they write any command, so one index below 1 fails the whole
// plan instead of leaving a script that covers some adapters. ParseWindows already drops such
// entries, but a Snapshot can also reach the builders by another way.
base::Status checkIndexes(const Snapshot& snapshot) {
  for (const WindowsInterface& iface : snapshot.Windows) {
    if (iface.Index < 1) return base::Fail("índice de interfaz no válido: " + std::to_string(iface.Index));
  }
  return {};
}

// The index is a number and goes in bare; the addresses are text and go in through psList, which
// quotes them.
std::string setServers(int64_t index, const std::vector<std::string>& servers) {
  return "Set-DnsClientServerAddress -InterfaceIndex " + std::to_string(index) + " -ServerAddresses " +
         psList(servers);
}

enforce::Step powershell(std::string_view script) {
  return {.Name = "powershell",
          .Args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)}};
}

// The flush comes after the address changes, so that answers cached from the former servers are
// dropped. It is added even when commands is empty, and the plan then holds this one step.
enforce::Plan withFlush(const std::vector<std::string>& commands) {
  enforce::Plan plan = windowsSteps(commands);
  plan.push_back({.Name = "ipconfig", .Args = {"/flushdns"}, .BestEffort = true});
  return plan;
}

}  // namespace

std::string psList(const std::vector<std::string>& list) {
  std::string out = "(";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ",";
    out += "'";
    // Doubling is PowerShell's escape inside single quotes: a zone text
    // cannot end the literal.
    for (char c : list[i]) out += c == '\'' ? std::string("''") : std::string(1, c);
    out += "'";
  }
  return out + ")";
}

// Joins the commands into one script for a single PowerShell process. With ErrorActionPreference
// set to Stop, the first cmdlet that fails ends the script, so later commands do not run while
// earlier changes stay. No commands means no step.
enforce::Plan windowsSteps(const std::vector<std::string>& commands) {
  if (commands.empty()) return {};
  std::string script = "$ErrorActionPreference='Stop'; ";
  for (size_t i = 0; i < commands.size(); ++i) script += (i > 0 ? "; " : "") + commands[i];
  return {powershell(script)};
}

base::Result<Snapshot> ParseWindows(std::string_view output) {
  std::vector<WindowsInterface> read;
  if (auto ok = base::json::Unmarshal(base::TrimSpace(output), read); !ok) {
    return base::Fail(base::Error::Wrap("salida de PowerShell no válida", ok.error()));
  }
  Snapshot snapshot{.Platform = "windows"};
  for (WindowsInterface& iface : read) {
    // Dropping these here keeps one odd adapter from making checkIndexes refuse the whole snapshot
    // later.
    if (iface.Index < 1) continue;
    iface.IPv4 = orNil(validIPs(iface.IPv4));
    iface.IPv6 = orNil(validIPs(iface.IPv6));
    snapshot.Windows.push_back(std::move(iface));
  }
  snapshot.TakenAt = base::Time::Now().UTC();
  return snapshot;
}

base::Result<Snapshot> readWindows(const base::Context& ctx, const CommandFunc& run) {
  auto output = run(ctx, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsReadScript)});
  if (!output) return base::Fail(output.error());
  return ParseWindows(*output);
}

base::Result<enforce::Plan> windowsInstallPlan(const Snapshot& snapshot) {
  if (auto ok = checkIndexes(snapshot); !ok) return base::Fail(ok.error());
  std::vector<std::string> commands;
  for (const WindowsInterface& iface : snapshot.Windows) {
    const std::vector<std::string> v4 = validIPs(iface.IPv4), v6 = validIPs(iface.IPv6);
    if (v4.empty() && v6.empty()) continue;
    std::vector<std::string> servers = {"127.0.0.1"};
    servers.insert(servers.end(), v4.begin(), v4.end());
    if (!v6.empty()) {
      servers.push_back("::1");
      servers.insert(servers.end(), v6.begin(), v6.end());
    }
    commands.push_back(setServers(iface.Index, servers));
  }
  return withFlush(commands);
}

// Adapters with a DHCP family are reset first and then given their manual servers. With DHCPv4 set
// and a manual 2001:db8::1, the commands are a reset and then a set of ('2001:db8::1'); in the
// opposite order the reset would wipe the manual address. With both families manual, one set
// command replaces the list.
base::Result<enforce::Plan> windowsRestorePlan(const Snapshot& snapshot) {
  if (auto ok = checkIndexes(snapshot); !ok) return base::Fail(ok.error());
  std::vector<std::string> commands;
  for (const WindowsInterface& iface : snapshot.Windows) {
    std::vector<std::string> servers;
    // Addresses of a DHCP family are left out, because setting them would pin as manual what the
    // network handed out.
    if (!iface.DHCPv4) servers = validIPs(iface.IPv4);
    if (!iface.DHCPv6) std::ranges::copy(validIPs(iface.IPv6), std::back_inserter(servers));
    // A manual adapter whose list holds no valid address is reset as well, since there is nothing
    // to set.
    if (iface.DHCPv4 || iface.DHCPv6 || servers.empty()) {
      commands.push_back("Set-DnsClientServerAddress -InterfaceIndex " + std::to_string(iface.Index) +
                         " -ResetServerAddresses");
    }
    if (!servers.empty()) commands.push_back(setServers(iface.Index, servers));
  }
  return withFlush(commands);
}

}  // namespace webfilter
