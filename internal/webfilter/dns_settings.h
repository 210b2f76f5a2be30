// The computer's DNS settings: reading them into a Snapshot, the servers the
// resolver forwards to, and the plans that point the system at 127.0.0.1 and
// put the saved settings back, for "darwin", "linux" and "windows".
//
// Reading runs commands through the caller's CommandFunc (the agent passes
// ExecOutput); the plan functions are pure and return no steps at all when
// they fail. Every function here may be called from any task, except
// SetLinuxRootForTesting.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/enforce/runner.h"
#include "internal/webfilter/snapshot.h"

namespace webfilter {

// Runs one command by name and returns its standard output; ExecOutput fits.
using CommandFunc = std::function<base::Result<std::string>(const base::Context&, std::string_view,
                                                            const std::vector<std::string>&)>;

// The words in the header comment of every file this system writes.
inline constexpr std::string_view kManagedMarker = "Managed by Sentrovane web filter";

// The Linux files, under the root folder ("/" unless a test moved it).
std::filesystem::path LinuxResolvConfPath();  // /etc/resolv.conf
std::filesystem::path ResolvedListPath();     // /run/systemd/resolve/resolv.conf
std::filesystem::path ResolvedDropInDir();    // /etc/systemd/resolved.conf.d
std::filesystem::path ResolvedDropInPath();   // .../vantor-dns.conf
// Moves the Linux files under root, for tests. Call it before any reading or
// plan runs; it is not synchronised.
void SetLinuxRootForTesting(std::filesystem::path root);

// Reads the settings of platform; "plataforma no compatible: %s" for a word
// other than "darwin", "linux" and "windows". Errors of run come back as they are.
base::Result<Snapshot> ReadSnapshot(const base::Context& ctx, std::string_view platform, const CommandFunc& run);

// The resolv.conf at path (and, when it names the systemd-resolved stub, the
// resolved list) as a Linux snapshot. A resolv.conf or drop-in that this
// system wrote is not taken for the original: see the .cpp.
base::Result<Snapshot> ReadLinux(const std::filesystem::path& path, const std::filesystem::path& resolvedPath);

// The servers the resolver forwards to, as ip:53 ("[v6]:53"), without
// loopback, unspecified and zoned addresses or repeats.
std::vector<std::string> Upstreams(const Snapshot& snapshot);

// The plan that puts 127.0.0.1 first with the original servers behind it,
// and the one that puts the saved settings back. Run them with enforce::Apply.
base::Result<enforce::Plan> InstallPlan(const Snapshot& snapshot);
base::Result<enforce::Plan> RestorePlan(const Snapshot& snapshot);

// The snapshot as JSON indented with two spaces.
std::string Marshal(const Snapshot& snapshot);

// Pure parsers and renderers.
base::Result<Snapshot> ParseWindows(std::string_view output);
std::vector<std::string> ParseDarwinServiceOrder(std::string_view text);
std::vector<std::string> ParseDarwinServers(std::string_view text);
std::vector<std::string> ParseScutilDNS(std::string_view text);
std::string RenderResolvConf(std::string_view original, const std::vector<std::string>& upstreams);
std::string RenderResolvedDropIn(const std::vector<std::string>& upstreams);

// ---- package-private helpers, shown for the tests and the VPN detection ----

// The addresses of the "nameserver" lines, canonical, in order.
std::vector<std::string> nameservers(std::string_view text);
// The parseable addresses in canonical text, without the unspecified ones
// and 127.0.0.1, ::1 and 127.0.0.53; order and repeats kept.
std::vector<std::string> validIPs(const std::vector<std::string>& list);
// The white-space separated fields of text.
std::vector<std::string_view> whitespaceFields(std::string_view text);
// A service name networksetup may safely receive as one argument.
base::Status darwinServiceName(std::string_view name);
const base::Slice<std::string>& darwinOriginals(const DarwinService& service);
// One powershell step running commands in order, stopping at the first error.
enforce::Plan windowsSteps(const std::vector<std::string>& commands);
// ('a','b') with each single quote doubled.
std::string psList(const std::vector<std::string>& list);

// The scripts run through "powershell" "-NoProfile" "-NonInteractive" "-Command".
extern const std::string_view kWindowsReadScript;

}  // namespace webfilter
