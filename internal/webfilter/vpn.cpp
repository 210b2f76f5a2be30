/*
 * Asks a system tool which DNS settings are active and condenses the answer into one Spanish
 * phrase. DetectVPN picks the command by platform and passes its output to ParseScutilVPN or
 * ParseWindowsVPN; if the command fails, nothing is parsed. The scutil text is first cut into
 * resolver records and then judged, while the PowerShell reply is JSON read into two lists. On
 * both paths a VPN with its own DNS servers is reported ahead of corporate domains.
 */
#include "internal/webfilter/vpn.h"

#include <re2/re2.h>

#include "internal/base/strings.h"

namespace webfilter {

// Adapters that are up, look like a VPN by description or are PPP links,
// and carry DNS servers; the NRPT rules' namespaces. Failing cmdlets only
// leave their member empty.
const std::string_view kWindowsVPNScript =
    R"ps($ErrorActionPreference='SilentlyContinue'
$nrpt = @(Get-DnsClientNrptPolicy | ForEach-Object { ($_.Namespace -join ',') })
$vpn = @(Get-NetAdapter -IncludeHidden | Where-Object {
    $_.Status -eq 'Up' -and ($_.InterfaceDescription -match 'VPN|WireGuard|Wintun|TAP-|AnyConnect|Fortinet|PANGP|GlobalProtect|Juniper|Pulse|Ivanti|OpenVPN|ZeroTier|Tailscale|WAN Miniport' -or $_.MediaType -eq 'Ppp')
  } | Where-Object {
    @((Get-DnsClientServerAddress -InterfaceIndex $_.ifIndex).ServerAddresses | Where-Object { $_ }).Count -gt 0
  } | ForEach-Object { $_.Name })
ConvertTo-Json -InputObject ([ordered]@{ nrpt = $nrpt; vpn = $vpn }) -Depth 3 -Compress)ps";

namespace {

// The keys match those the script writes. A key absent from the reply leaves its list empty, so {}
// means that nothing was found.
struct windowsReply {
  names nrpt;
  names vpn;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("nrpt", &windowsReply::nrpt), field("vpn", &windowsReply::vpn));
  }
};

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? std::string(separator) : "") + items[i];
  return out;
}

// Walks the lines with two pieces of state: whether the current section is scoped, and the
// resolver block being filled. Lines of no known kind are ignored.
std::vector<resolver> parseResolvers(std::string_view text) {
  std::vector<resolver> resolvers;
  bool scoped = false;
  resolver* current = nullptr;
  for (std::string_view raw : base::Split(text, '\n')) {
    const std::string line = base::TrimSpace(raw);
    if (line.starts_with("DNS configuration")) {
      // The heading "DNS configuration (for scoped queries)" marks the blocks below it as scoped;
      // a heading without that word clears the mark.
      scoped = line.find("scoped") != std::string::npos;
      current = nullptr;
    } else if (line.starts_with("resolver #")) {
      // Growing the vector may move its elements, which would leave older pointers dangling.
      // current is replaced at the same moment, so it points to the newest block.
      current = &resolvers.emplace_back(resolver{.scoped = scoped});
    } else if (current == nullptr) {
      continue;
    } else if (line.starts_with("domain")) {
      current->domain = value(line);
    } else if (line.starts_with("nameserver[")) {
      ++current->servers;
    } else if (line.starts_with("if_index")) {
      // "if_index : 18 (utun3)" yields utun3. Without parentheses iface stays empty and cannot
      // match a VPN name.
      const size_t open = line.find('('), close = line.rfind(')');
      if (open != std::string::npos && close != std::string::npos && open < close) {
        current->iface = line.substr(open + 1, close - open - 1);
      }
    } else if (line.starts_with("flags")) {
      current->supplemental = value(line).find("Supplemental") != std::string::npos;
    }
  }
  return resolvers;
}

}  // namespace

std::string value(std::string_view line) {
  // Splitting at the first colon keeps later ones, so "nameserver[0] : fe80::1" gives "fe80::1".
  const size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string() : base::TrimSpace(line.substr(colon + 1));
}

bool localDomain(std::string_view domain) {
  // "local" must match whole, so corp.local still counts as corporate. Reverse zones such as
  // 10.in-addr.arpa match by suffix.
  return domain == "local" || domain.ends_with(".arpa");
}

bool vpnInterface(std::string_view name) {
  static const RE2 pattern(R"(^(?:utun|ipsec|ppp|tun|tap|gpd)\d+$)");
  return RE2::FullMatch(name, pattern);
}

std::string ParseScutilVPN(std::string_view text) {
  const std::vector<resolver> resolvers = parseResolvers(text);
  // A complete pass of its own, so that a VPN interface wins even when a corporate block comes
  // earlier. Scoped blocks count here, but not in the second pass.
  for (const resolver& r : resolvers) {
    if (r.servers > 0 && vpnInterface(r.iface)) return "VPN con DNS propio (" + r.iface + ")";
  }
  for (const resolver& r : resolvers) {
    if (r.servers == 0 || r.scoped) continue;
    // A local domain is not returned here but falls through to the flag: "local" marked
    // Supplemental still reports additional DNS.
    if (!r.domain.empty() && !localDomain(r.domain)) return "DNS corporativo para " + r.domain;
    if (r.supplemental) return "DNS adicional de una VPN o de un perfil de red";
  }
  return "";
}

base::Result<std::string> ParseWindowsVPN(std::string_view reply) {
  windowsReply decoded;
  if (auto ok = base::json::Unmarshal(reply, decoded); !ok) {
    return base::Fail(base::Error::Wrap("respuesta de VPN ilegible", ok.error()));
  }
  if (!decoded.vpn.items.empty()) return "VPN con DNS propio (" + join(decoded.vpn.items, ", ") + ")";
  // The script has already joined the namespaces of one rule with ",", so ", " separates rules:
  // ".a,.b" and ".c" give ".a,.b, .c".
  if (!decoded.nrpt.items.empty()) return "DNS corporativo por NRPT para " + join(decoded.nrpt.items, ", ");
  return "";
}

base::Result<std::string> DetectVPN(const base::Context& ctx, std::string_view platform, const CommandFunc& run) {
  if (platform == "darwin") {
    auto output = run(ctx, "scutil", {"--dns"});
    if (!output) return base::Fail(output.error());
    return ParseScutilVPN(*output);
  }
  if (platform == "windows") {
    // -NoProfile keeps a user's profile script from printing text into the JSON. The whole script
    // travels as a single argument.
    auto output = run(ctx, "powershell", {"-NoProfile", "-NonInteractive", "-Command", std::string(kWindowsVPNScript)});
    if (!output) return base::Fail(output.error());
    return ParseWindowsVPN(*output);
  }
  return std::string();
}

}  // namespace webfilter
