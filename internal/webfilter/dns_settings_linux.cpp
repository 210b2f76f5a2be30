// Linux: /etc/resolv.conf, rewritten in place, or the systemd-resolved stub,
// redirected through a drop-in of this system's own.
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/dns_settings_platforms.h"

namespace webfilter {

namespace {

constexpr std::string_view kStub = "127.0.0.53";
// This line must contain kManagedMarker, as must the drop-in header below: managed() knows this
// system's files by that text alone.
constexpr std::string_view kResolvConfHeader =
    "# Managed by Sentrovane web filter. The agent restores the original file when it stops filtering.";
// Written by RenderResolvConf and matched by withoutOurLines, so both must use this same text.
constexpr std::string_view kResolvConfOptions = "options timeout:1 attempts:2";
constexpr std::string_view kDropInHeader = "# Managed by Sentrovane web filter; removed when filtering stops.";

std::filesystem::path& linuxRoot() {
  static std::filesystem::path root = "/";
  return root;
}

// The leading slash is cut because joining an absolute path would discard the root:
// "/etc/resolv.conf" under "/tmp/t" becomes "/tmp/t/etc/resolv.conf". The path must not be empty.
std::filesystem::path underRoot(std::string_view path) { return linuxRoot() / std::string(path.substr(1)); }

bool managed(std::string_view text) { return text.find(kManagedMarker) != std::string_view::npos; }

// A resolv.conf this system wrote, left behind by a crash, without the lines
// it added, so that saving it as the original does not keep 127.0.0.1 for
// good. The link it replaced cannot be known any more.
std::string withoutOurLines(std::string_view text) {
  std::string kept;
  bool first = true;
  for (std::string_view line : base::Split(text, '\n')) {
    const std::string trimmed = base::TrimSpace(line);
    if (managed(line) || trimmed == "nameserver 127.0.0.1" || trimmed == kResolvConfOptions) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  return kept;
}

// Both plans dereference snapshot.Linux right after this check; the Platform word alone does not
// prove that the data is there.
base::Status needLinux(const Snapshot& snapshot) {
  if (!snapshot.Linux) return base::Fail("instantánea sin datos de Linux");
  return {};
}

// Must follow the step that changes the drop-in, since systemd-resolved takes up the file only on
// a reload or restart. The verb does nothing when the unit is not running.
enforce::Step reloadResolved() {
  return {.Name = "systemctl", .Args = {"try-reload-or-restart", "systemd-resolved"}};
}

}  // namespace

std::filesystem::path LinuxResolvConfPath() { return underRoot("/etc/resolv.conf"); }
std::filesystem::path ResolvedListPath() { return underRoot("/run/systemd/resolve/resolv.conf"); }
std::filesystem::path ResolvedDropInDir() { return underRoot("/etc/systemd/resolved.conf.d"); }
std::filesystem::path ResolvedDropInPath() { return ResolvedDropInDir() / "vantor-dns.conf"; }
void SetLinuxRootForTesting(std::filesystem::path root) { linuxRoot() = std::move(root); }

base::Result<Snapshot> ReadLinux(const std::filesystem::path& path, const std::filesystem::path& resolvedPath) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  LinuxDNS dns{.ResolvConf = *text};
  std::error_code ec;
  // symlink_status looks at the link itself, where status would follow it. An error leaves Symlink
  // empty, and the path is then treated as a plain file.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
    dns.Symlink = std::filesystem::read_symlink(path, ec).string();
  }
  // Runs after the link is read, because it discards it, and before the servers are collected,
  // which must come from the cleaned text.
  if (managed(dns.ResolvConf)) {
    dns.ResolvConf = withoutOurLines(dns.ResolvConf);
    dns.Symlink.clear();
  }
  std::vector<std::string> servers = nameservers(dns.ResolvConf);
  dns.Resolved = std::ranges::find(servers, kStub) != servers.end();
  // The stub address says nothing about the real servers, so they come from the list
  // systemd-resolved keeps. Without that list the whole read fails.
  if (dns.Resolved) {
    auto list = base::ReadFile(resolvedPath);
    if (!list) return base::Fail(base::Error::Wrap("systemd-resolved sin lista de servidores reales", list.error()));
    servers = nameservers(*list);
    // The drop-in of the system whose resolv.conf this is.
    auto dropIn = base::ReadFile(path.parent_path() / "systemd/resolved.conf.d/vantor-dns.conf");
    // Our own drop-in, left by a crash, is no original: the restore removes it.
    if (dropIn && !managed(*dropIn)) dns.DropIn = *dropIn;
  }
  std::erase_if(servers, [](const std::string& s) { return s == "127.0.0.1" || s == "::1" || s == kStub; });
  dns.Upstreams = orNil(std::move(servers));
  return Snapshot{.Platform = "linux", .TakenAt = base::Time::Now().UTC(), .Linux = std::move(dns)};
}

std::string RenderResolvConf(std::string_view original, const std::vector<std::string>& upstreams) {
  std::string out = std::string(kResolvConfHeader) + "\nnameserver 127.0.0.1\n";
  const std::vector<std::string> valid = validIPs(upstreams);
  // The glibc resolver uses at most three nameserver lines, so two fit behind 127.0.0.1. Filtering
  // first keeps a loopback entry from taking one of those places.
  for (size_t i = 0; i < valid.size() && i < 2; ++i) out += "nameserver " + valid[i] + "\n";
  for (std::string_view line : base::Split(original, '\n')) {
    const auto fields = whitespaceFields(line);
    // Only search and domain lines carry over; other options, comments and old servers do not. The
    // snapshot keeps the full text for the restore.
    if (!fields.empty() && (fields[0] == "search" || fields[0] == "domain")) out += base::TrimSpace(line) + "\n";
  }
  return out + std::string(kResolvConfOptions) + "\n";
}

std::string RenderResolvedDropIn(const std::vector<std::string>& upstreams) {
  std::string dns = "DNS=127.0.0.1";
  for (const std::string& ip : validIPs(upstreams)) dns += " " + ip;
  // "~." routes every name to these servers, ahead of those that single network links bring along.
  return std::string(kDropInHeader) + "\n[Resolve]\n" + dns + "\nDomains=~.\n";
}

base::Result<enforce::Plan> linuxInstallPlan(const Snapshot& snapshot) {
  if (auto ok = needLinux(snapshot); !ok) return base::Fail(ok.error());
  const LinuxDNS& dns = *snapshot.Linux;
  // Uses the same filter as the renderers, so a list holding nothing but loopback addresses counts
  // as empty here, before a step is built.
  if (validIPs(dns.Upstreams).empty()) {
    return base::Fail("sin servidores DNS originales: no se puede filtrar sin dejar respaldo");
  }
  if (dns.Resolved) {
    // tee does not create folders, so mkdir goes first. resolv.conf stays untouched in this mode,
    // and its link needs no saving.
    return enforce::Plan{
        {.Name = "mkdir", .Args = {"-p", ResolvedDropInDir()}},
        {.Name = "tee", .Args = {ResolvedDropInPath()}, .Input = RenderResolvedDropIn(dns.Upstreams)},
        reloadResolved(),
    };
  }
  enforce::Plan plan;
  // tee would write through the link into its target; the link goes first.
  if (!dns.Symlink.empty()) plan.push_back({.Name = "rm", .Args = {"-f", LinuxResolvConfPath()}});
  plan.push_back(
      {.Name = "tee", .Args = {LinuxResolvConfPath()}, .Input = RenderResolvConf(dns.ResolvConf, dns.Upstreams)});
  return plan;
}

base::Result<enforce::Plan> linuxRestorePlan(const Snapshot& snapshot) {
  if (auto ok = needLinux(snapshot); !ok) return base::Fail(ok.error());
  const LinuxDNS& dns = *snapshot.Linux;
  if (dns.Resolved) {
    // Tests whether a drop-in was saved, not whether it has content: an empty original is written
    // back empty, and the file is removed only if there was none.
    enforce::Step first = dns.DropIn
                              ? enforce::Step{.Name = "tee", .Args = {ResolvedDropInPath()}, .Input = *dns.DropIn}
                              : enforce::Step{.Name = "rm", .Args = {"-f", ResolvedDropInPath()}};
    return enforce::Plan{std::move(first), reloadResolved()};
  }
  if (!dns.Symlink.empty()) {
    // Installing removed the link and not its target, so recreating the link is enough. -f
    // replaces the file written in its place.
    return enforce::Plan{{.Name = "ln", .Args = {"-sfn", dns.Symlink, LinuxResolvConfPath()}}};
  }
  return enforce::Plan{{.Name = "tee", .Args = {LinuxResolvConfPath()}, .Input = dns.ResolvConf}};
}

}  // namespace webfilter
