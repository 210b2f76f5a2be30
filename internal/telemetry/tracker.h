// The process tracker: the processes the activity watch reports, by process
// id, so that a process can be seen with its ancestors. At most 4096 records;
// the id first recorded longest ago leaves first. Records are never removed
// when a process exits.
//
// Threads: every method takes the tracker's own lock, so the watch task and
// the agent's main task may call them at once. Chains are fresh copies that
// the caller owns.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/records.h"
#include "internal/telemetry/behavior.h"

namespace telemetry {

inline constexpr size_t kMaxTrackedProcesses = 4096;
inline constexpr size_t kMaxChain = 12;
inline constexpr size_t kMaxRecent = 30;

class Tracker {
 public:
  // Records the process, replacing an older record of its id (which keeps its
  // place among the ids), and returns its ancestry.
  Chain Observe(protocol::ProcessInfo record);
  // The process and its known ancestors, root first, at most 12: the walk
  // stops at an id without a record, at a parent that started after its child
  // (a reused id), at a process that is its own parent, and at a parent id
  // below 2. Empty when the tracker holds no record of pid.
  Chain Ancestry(int64_t pid) const;
  // The parent id in the record of pid (the PPID of Ancestry(pid)'s last
  // record), or none when the tracker holds no record of pid.
  std::optional<int64_t> Parent(int64_t pid) const;
  // At most the 30 newest processes that started within the window before
  // now, oldest first. Records without a start time never count.
  Chain Recent(base::Duration window) const;

 private:
  Chain ancestry(int64_t pid) const;  // under mu_

  mutable std::mutex mu_;
  std::unordered_map<int64_t, protocol::ProcessInfo> records_;
  std::deque<int64_t> order_;  // ids in the order first recorded, oldest first
};

// An empty tracker, shared by the tasks that feed and read it.
std::shared_ptr<Tracker> NewTracker();

// Lists the running processes as "ps -axww -o pid=,ppid=,comm=" prints them.
using PSRunner = std::function<base::Result<std::string>()>;

// Records every running process, in the order ps lists them. A failing ps
// (also one that runs past 10 s) leaves the tracker as it was, silently.
void Seed(Tracker& tracker);
void Seed(Tracker& tracker, const PSRunner& ps);

// ---- package-private ----

// Runs "/bin/ps" under a limit of 10 s.
base::Result<std::string> runPS();

// Records from ps output: lines of at least three blank-separated fields
// whose first two are decimal integers; the path is the rest of the line,
// trimmed. Other lines are skipped.
std::vector<protocol::ProcessInfo> parsePS(std::string_view output);

}  // namespace telemetry
