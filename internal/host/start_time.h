// When a process started, as the system reports it at the moment of asking,
// so that a process id kept for a while can be checked against the process
// that holds it now (ids are reused once their process has gone).
//
// Threads: every function may run on any task; none keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace host {

// The start of process pid: on Linux from /proc (its start ticks after boot
// plus the boot time), elsewhere from "ps -o lstart= -p PID". An error when
// the process does not exist or its start cannot be read.
base::Result<base::Time> ProcessStartTime(int pid);

// From a proc folder: procRoot/PID/stat and the boot time of procRoot/stat.
base::Result<base::Time> ProcessStartTimeFromProc(const std::filesystem::path& procRoot, int pid);

// From ps, found on PATH, in the C locale; lstart is read in the local zone.
base::Result<base::Time> ProcessStartTimeFromPS(int pid);

// ---- package-private ----

// The start ticks (field 22) of a /proc/PID/stat text, whose command name
// (in parentheses) may hold blanks and parentheses.
std::optional<int64_t> startTicks(std::string_view stat);

// ps's lstart text ("Wed Dec 16 16:03:27 2026"), local time.
std::optional<base::Time> parseLStart(std::string_view text);

}  // namespace host
