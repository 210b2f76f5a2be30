/*
 * Finds when a process started, by one of two routes chosen at compile time. On Linux, startTicks
 * takes the ticks since boot from the process's stat text and the boot time is added; elsewhere,
 * parseLStart reads the date that ps prints. Both routes refuse ids below 1 first and answer
 * unreadable text with an error, not a zero time.
 */
#include "internal/host/start_time.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/facts.h"
#include "internal/host/text.h"

namespace host {
namespace {

constexpr size_t kStartTicksField = 22;  // counted from 1, the id being 1

base::Error unreadable(int pid, std::string_view why) {
  return base::Error("inicio del proceso " + std::to_string(pid) + ": " + std::string(why));
}

}  // namespace

std::optional<int64_t> startTicks(std::string_view stat) {
  // Fields after the name start at the third; the name ends at the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::vector<std::string_view> rest = fields(stat.substr(close + 1));
  // rest[0] is field 3, so field 22 is rest[19] and at least 20 fields must follow the name.
  constexpr size_t kIndex = kStartTicksField - 3;
  if (rest.size() <= kIndex) return std::nullopt;
  auto ticks = parseDecimal(rest[kIndex]);
  if (!ticks || *ticks < 0) return std::nullopt;
  return ticks;
}

std::optional<base::Time> parseLStart(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  // strptime stops at a NUL, so without this check anything behind one would go unnoticed.
  if (trimmed.find('\0') != std::string::npos) return std::nullopt;
  std::tm parts{};
  const char* end = ::strptime(trimmed.c_str(), "%a %b %d %H:%M:%S %Y", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  // -1 lets mktime work out from the local zone whether summer time applied on that date.
  parts.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&parts);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return base::Time::Unix(seconds).Local();
}

base::Result<base::Time> ProcessStartTimeFromProc(const std::filesystem::path& procRoot, int pid) {
  if (pid < 1) return base::Fail(unreadable(pid, "identificador no válido"));
  auto stat = base::ReadFile(procRoot / std::to_string(pid) / "stat");
  if (!stat) return base::Fail(base::Error::Wrap("inicio del proceso " + std::to_string(pid), stat.error()));
  const std::optional<int64_t> ticks = startTicks(*stat);
  if (!ticks) return base::Fail(unreadable(pid, "estado ilegible"));
  const base::Time boot = BootTimeFrom(procRoot / "stat");
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (boot.IsZero() || perSecond <= 0) return base::Fail(unreadable(pid, "hora de arranque desconocida"));
  // Whole seconds and the remainder are converted apart, so the full tick count is never
  // multiplied by a billion, which could overflow. At 100 ticks a second, 25050 ticks give 250 s
  // and 50 * 10000000 = 500000000 ns.
  const int64_t nanos = (*ticks % perSecond) * (int64_t{1000000000} / perSecond);
  return boot.Add(std::chrono::seconds(*ticks / perSecond) + std::chrono::nanoseconds(nanos));
}

base::Result<base::Time> ProcessStartTimeFromPS(int pid) {
  if (pid < 1) return base::Fail(unreadable(pid, "identificador no válido"));
  // LC_ALL=C keeps ps from printing day and month names in the user's language.
  base::RunOutput run = base::Run(
      base::WithTimeout(base::Context(), kCommandLimit),
      base::Command{.argv = {"ps", "-o", "lstart=", "-p", std::to_string(pid)}, .env = {{"LC_ALL", "C"}}});
  if (!run.status) return base::Fail(base::Error::Wrap("ps", run.status.error()));
  auto started = parseLStart(run.out);
  if (!started) return base::Fail(unreadable(pid, "ps no dio una hora legible"));
  return *started;
}

base::Result<base::Time> ProcessStartTime(int pid) {
#if defined(__linux__)
  return ProcessStartTimeFromProc("/proc", pid);
#else
  return ProcessStartTimeFromPS(pid);
#endif
}

}  // namespace host
