// The running processes, and ending one on request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace host {

struct Process {
  int PID = 0;
  std::string Name;  // the program's file name without its folder
  friend bool operator==(const Process&, const Process&) = default;
};

// A process start as the launch watcher of other platforms sees it.
struct Launch {
  int PID = 0;
  int Parent = 0;
  std::string Name;
  std::string Path;
  int64_t Created = 0;  // creation time as the platform counts it
};

// "listado de programas no disponible en este sistema": the one value that
// Launches and Terminate return here; compare with Error::Is.
const base::Error& ErrNoProcessList();

// The processes that "ps -axo pid=,comm=" lists; none when it fails.
std::vector<Process> Processes();

// Processes from ps lines ("412 /usr/libexec/logd") or from quoted
// comma-separated records ("svchost.exe","1234",...), in the order of the
// lines; lines of neither form are skipped.
std::vector<Process> ParseProcesses(std::string_view text);

// Sends SIGKILL to the process; a failure is the system's own error (its
// text alone, errno kept). Ids below 1 are refused: for kill(2) they name
// process groups or every process the agent may signal.
base::Status Kill(int pid);

// Not available on this platform: both return ErrNoProcessList and do nothing.
base::Result<std::vector<Launch>> Launches();
base::Status Terminate(int pid, int64_t created);

}  // namespace host
