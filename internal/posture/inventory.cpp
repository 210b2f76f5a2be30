/*
 * Asks each platform's own tools for the installed programs and turns their text into packages.
 * software picks the function for the platform word and applies the cap to its result; called
 * directly, the Linux and Windows functions return everything they parsed. Since Run can also hand
 * back what a failing tool printed, the parsers drop lines without the expected shape instead of
 * trusting the output.
 */
#include "internal/posture/inventory.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/posture/text.h"

namespace posture {
namespace {

constexpr std::string_view kBundleSuffix = ".app";

// The names of the entries directly inside folder that end in ".app", in
// byte order; none when the folder cannot be listed.
std::vector<std::string> bundleNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code form reports a missing folder through error instead of throwing, and the loop
  // is then skipped.
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::string name = entries->path().filename().string();
    if (name.ends_with(kBundleSuffix)) names.push_back(std::move(name));
  }
  // A listing that broke off halfway is dropped whole, since a partial list would look like a
  // complete one.
  if (error) return {};
  std::ranges::sort(names);
  return names;
}

// "name<TAB>version" lines in the tool's order; lines without a tab skipped.
std::vector<protocol::Package> parseTabbed(std::string_view output) {
  std::vector<protocol::Package> packages;
  for (std::string_view line : lines(output)) {
    // Only the first tab splits, so any further tab stays in the version.
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    packages.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return packages;
}

}  // namespace

std::vector<protocol::Package> software(const System& system, std::string_view platform, const Settings& settings) {
  std::vector<protocol::Package> packages;
  if (platform == "darwin") packages = darwinSoftware(system, settings);
  if (platform == "linux") packages = linuxSoftware(system);
  if (platform == "windows") packages = windowsSoftware(system);
  if (packages.size() > kMaxSoftware) packages.resize(kMaxSoftware);
  return packages;
}

std::vector<protocol::Package> darwinSoftware(const System& system, const Settings& settings) {
  std::vector<std::string> names = bundleNames(settings.applications);
  // Every bundle gives exactly one entry, so bundles past the cap need no
  // command run for them.
  if (names.size() > kMaxSoftware) names.resize(kMaxSoftware);
  std::vector<protocol::Package> packages;
  for (const std::string& name : names) {
    const std::string plist = (std::filesystem::path(settings.applications) / name / "Contents/Info.plist").string();
    // A silent plutil failure leaves the version empty but still lists the bundle.
    std::string out =
        system.Run("plutil", {"-extract", "CFBundleShortVersionString", "raw", "-o", "-", plist}).value_or("");
    // plutil's complaint can arrive as ordinary output, so it is recognised by its wording and not
    // stored as a version.
    std::string version = out.find("Could not") != std::string::npos ? "" : base::TrimSpace(out);
    packages.push_back({name.substr(0, name.size() - kBundleSuffix.size()), std::move(version)});
  }
  return packages;
}

std::vector<protocol::Package> linuxSoftware(const System& system) {
  auto out = system.Run("dpkg-query", {"-W", "-f=${Package}\t${Version}\n"});
  // Reached only when dpkg-query gave an error; any text it printed, even just a warning, keeps
  // rpm from being asked.
  if (!out) out = system.Run("rpm", {"-qa", "--qf", "%{NAME}\t%{VERSION}-%{RELEASE}\n"});
  if (!out) return {};
  return parseTabbed(*out);
}

std::vector<protocol::Package> windowsSoftware(const System& system) {
  constexpr std::string_view kNative = R"(HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
  constexpr std::string_view kWow64 = R"(HKLM\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)";
  std::string native = system.Run("reg", {"query", std::string(kNative), "/s"}).value_or("");
  std::string wow64 = system.Run("reg", {"query", std::string(kWow64), "/s"}).value_or("");
  // The added newline keeps the last line of the first view from joining the first key line of the
  // second. A view that failed adds no programs.
  return parseUninstall(native + "\n" + wow64);
}

std::vector<protocol::Package> parseUninstall(std::string_view output) {
  std::vector<protocol::Package> packages;
  protocol::Package current;
  // The reset matters as much as the push: without it a key lacking a DisplayName would inherit
  // the previous key's name.
  auto closeKey = [&] {
    if (!current.Name.empty()) packages.push_back(current);
    current = {};
  };
  for (std::string_view line : lines(output)) {
    if (line.starts_with("HKEY_")) {
      closeKey();
      continue;
    }
    std::vector<std::string_view> parts = fields(line);
    // A value line holds a name, a type and data. "DisplayVersion REG_SZ" has only two words, so
    // it carries no data and is skipped.
    if (parts.size() < 3 || !parts[1].starts_with("REG_")) continue;
    if (parts[0] == "DisplayName") current.Name = joinFrom(parts, 2);
    if (parts[0] == "DisplayVersion") current.Version = joinFrom(parts, 2);
  }
  // No key line follows the last program, so it is stored here.
  closeKey();
  return packages;
}

}  // namespace posture
