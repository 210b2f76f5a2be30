// What the three platforms share: address filters, the forwarding list, the
// JSON form, and the choice of reader and plan by platform word.
#include "internal/webfilter/dns_settings.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/webfilter/dns_settings_platforms.h"
#include "internal/webfilter/filter.h"
#include "internal/webfilter/netaddr.h"

namespace webfilter {

// Steps by whole runes, so multi-byte white space separates fields too, while invalid bytes count
// as field text. A start of npos means the scan is between fields. The views point into text,
// which must outlive them.
std::vector<std::string_view> whitespaceFields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < text.size();) {
    const base::DecodedRune r = base::DecodeRune(text, pos);
    const bool space = r.valid && base::IsWhiteSpace(r.rune);
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += r.size;
  }
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

std::vector<std::string> nameservers(std::string_view text) {
  std::vector<std::string> servers;
  for (std::string_view line : base::Split(text, '\n')) {
    const auto fields = whitespaceFields(line);
    if (fields.size() < 2 || fields[0] != "nameserver") continue;
    if (auto ip = ParseIP(fields[1])) servers.push_back(ip->String());
  }
  return servers;
}

std::vector<std::string> validIPs(const std::vector<std::string>& list) {
  std::vector<std::string> valid;
  for (const std::string& text : list) {
    auto ip = ParseIP(text);
    if (!ip || ip->IsUnspecified()) continue;
    std::string canonical = ip->String();
    if (canonical == "127.0.0.1" || canonical == "::1" || canonical == "127.0.0.53") continue;
    valid.push_back(std::move(canonical));
  }
  return valid;
}

// An empty list leaves the slice as constructed instead of assigning an empty vector to it.
base::Slice<std::string> orNil(std::vector<std::string> list) {
  base::Slice<std::string> slice;
  if (!list.empty()) slice = std::move(list);
  return slice;
}

// The source is chosen by which data the snapshot holds, Linux first, then Windows, then Darwin;
// the Platform word is not consulted.
std::vector<std::string> Upstreams(const Snapshot& snapshot) {
  std::vector<std::string> source;
  if (snapshot.Linux) {
    source = snapshot.Linux->Upstreams;
  } else if (!snapshot.Windows.empty()) {
    for (const WindowsInterface& iface : snapshot.Windows) {
      source.insert(source.end(), iface.IPv4.begin(), iface.IPv4.end());
      source.insert(source.end(), iface.IPv6.begin(), iface.IPv6.end());
    }
  } else {
    for (const DarwinService& service : snapshot.Darwin) {
      // Services read together share one Effective list, so repeats are normal at this point.
      const auto& originals = darwinOriginals(service);
      source.insert(source.end(), originals.begin(), originals.end());
    }
  }
  std::vector<std::string> upstreams;
  for (const std::string& text : source) {
    auto ip = ParseIP(text);
    if (!ip || !ip->zone.empty()) continue;
    const IP plain = ip->Unmap();
    if (plain.IsLoopback() || plain.IsUnspecified()) continue;
    upstreams.push_back(AddrPort{*ip, 53}.String());
  }
  return SanitizeUpstreams(upstreams, {});
}

std::string Marshal(const Snapshot& snapshot) { return base::json::MarshalIndent(snapshot); }

// Linux is read from files alone, so ctx and run play no part there. The other two pass both on to
// their readers.
base::Result<Snapshot> ReadSnapshot(const base::Context& ctx, std::string_view platform, const CommandFunc& run) {
  if (platform == "darwin") return readDarwin(ctx, run);
  if (platform == "linux") return ReadLinux(LinuxResolvConfPath(), ResolvedListPath());
  if (platform == "windows") return readWindows(ctx, run);
  return base::Fail(enforce::unsupportedPlatform(platform));
}

// The choice follows the platform stored in the snapshot, not the system the code runs on. The
// result is only a list of steps; nothing has changed until it is applied.
base::Result<enforce::Plan> InstallPlan(const Snapshot& snapshot) {
  if (snapshot.Platform == "darwin") return darwinInstallPlan(snapshot);
  if (snapshot.Platform == "linux") return linuxInstallPlan(snapshot);
  if (snapshot.Platform == "windows") return windowsInstallPlan(snapshot);
  return base::Fail(enforce::unsupportedPlatform(snapshot.Platform));
}

base::Result<enforce::Plan> RestorePlan(const Snapshot& snapshot) {
  if (snapshot.Platform == "darwin") return darwinRestorePlan(snapshot);
  if (snapshot.Platform == "linux") return linuxRestorePlan(snapshot);
  if (snapshot.Platform == "windows") return windowsRestorePlan(snapshot);
  return base::Fail(enforce::unsupportedPlatform(snapshot.Platform));
}

}  // namespace webfilter
