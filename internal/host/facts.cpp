/*
 * Reads boot time, host name and system version, turning each failure into a fixed default. Boot
 * time comes from the kernel's status file, or from sysctl if that file cannot be read, and both
 * routes pass through bootTimeAt for the range check.
 */
#include "internal/host/facts.h"

#include <re2/re2.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/text.h"

namespace host {
namespace {

const RE2& bootTimePattern() {
  // "usec = " contains this text too; the leftmost match is used, so the seconds are found because
  // they are printed first.
  static const RE2 pattern(R"(sec = (\d+))");
  return pattern;
}

// Seconds far enough from the epoch to break time arithmetic (past year
// 10^9) are no boot time.
constexpr int64_t kMaxBootSeconds = int64_t{1} << 55;

base::Time bootTimeAt(std::optional<int64_t> seconds) {
  if (!seconds || *seconds > kMaxBootSeconds || *seconds < -kMaxBootSeconds) return {};
  return base::Time::Unix(*seconds).Local();
}

}  // namespace

base::Time BootTime() { return BootTimeFrom(kProcStat); }

base::Time BootTimeFrom(const std::filesystem::path& procStat) {
  if (auto stat = base::ReadFile(procStat)) {
    constexpr std::string_view kPrefix = "btime ";
    for (std::string_view line : splitLines(*stat)) {
      if (!line.starts_with(kPrefix)) continue;
      // A line whose number does not parse is passed over: "btime x" followed by "btime 7" gives
      // 7.
      if (auto seconds = parseDecimal(base::TrimSpace(line.substr(kPrefix.size())))) return bootTimeAt(seconds);
    }
    return {};
  }
  std::string seconds;
  if (!RE2::PartialMatch(output("sysctl", {"-n", "kern.boottime"}), bootTimePattern(), &seconds)) return {};
  return bootTimeAt(parseDecimal(seconds));
}

std::string Hostname() {
  // A name of the full HOST_NAME_MAX length still needs its terminating byte.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name) != 0 || name[0] == '\0') return "desconocido";
  return name;
}

std::string OSVersion() {
  // The static keeps the first answer, even an empty one, until the process ends.
  static const std::string version = "macOS " + base::TrimSpace(output("sw_vers", {"-productVersion"}));
  return version;
}

}  // namespace host
