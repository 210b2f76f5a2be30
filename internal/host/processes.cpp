/*
 * Lists processes by running ps and turning its text into records, and ends one by signal.
 * ParseProcesses works line by line: the first character picks the quoted-record or the ps parser,
 * and a line its parser refuses adds nothing. The calls this platform lacks return one shared
 * error.
 */
#include "internal/host/processes.h"

#include <signal.h>

#include <cerrno>
#include <limits>
#include <optional>

#include "internal/base/errno_error.h"
#include "internal/base/strings.h"
#include "internal/host/command.h"
#include "internal/host/text.h"

namespace host {
namespace {

// The range check comes before the cast, so 99999999999 is refused instead of wrapping into some
// other process's id.
std::optional<int> parsePID(std::string_view text) {
  auto value = parseDecimal(text);
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*value);
}

// A record of quoted fields, as Windows tools write CSV.
std::optional<Process> parseQuotedRecord(std::string_view line) {
  // Cutting at the three characters quote, comma, quote leaves commas inside a field alone, as in
  // "12,345 K".
  constexpr std::string_view kSeparator = "\",\"";
  size_t first = line.find(kSeparator);
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + kSeparator.size());
  auto pid = parsePID(rest.substr(0, rest.find(kSeparator)));
  if (!pid) return std::nullopt;
  std::string_view name = line.substr(0, first);
  while (name.starts_with('"')) name.remove_prefix(1);
  while (name.ends_with('"')) name.remove_suffix(1);
  return Process{.PID = *pid, .Name = std::string(name)};
}

// "pid path", where the path may hold blanks.
std::optional<Process> parsePsLine(std::string_view line) {
  std::vector<std::string_view> parts = fields(line);
  if (parts.size() < 2) return std::nullopt;
  auto pid = parsePID(parts[0]);
  if (!pid) return std::nullopt;
  std::string path(parts[1]);
  for (size_t i = 2; i < parts.size(); ++i) {
    path += ' ';
    path += parts[i];
  }
  // Without a slash rfind gives npos, and npos + 1 is 0, so "launchd" is kept whole.
  return Process{.PID = *pid, .Name = path.substr(path.rfind('/') + 1)};
}

}  // namespace

const base::Error& ErrNoProcessList() {
  static const base::Error error("listado de programas no disponible en este sistema");
  return error;
}

// The = signs give both columns empty titles, so ps prints no header line.
std::vector<Process> Processes() { return ParseProcesses(output("ps", {"-axo", "pid=,comm="})); }

std::vector<Process> ParseProcesses(std::string_view text) {
  std::vector<Process> processes;
  for (std::string_view rawLine : splitLines(text)) {
    std::string line = base::TrimSpace(rawLine);
    auto process = line.starts_with('"') ? parseQuotedRecord(line) : parsePsLine(line);
    if (process) processes.push_back(std::move(*process));
  }
  return processes;
}

base::Status Kill(int pid) {
  if (pid < 1) return base::Fail("identificador de proceso no válido: " + std::to_string(pid));
  // errno is read straight after the failed call, before another call can change it.
  if (::kill(pid, SIGKILL) != 0) return base::Fail(base::SystemError(errno));
  return {};
}

base::Result<std::vector<Launch>> Launches() { return base::Fail(ErrNoProcessList()); }

base::Status Terminate(int, int64_t) { return base::Fail(ErrNoProcessList()); }

}  // namespace host
