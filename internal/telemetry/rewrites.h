// Mass-rewrite detection: counts, per process and for its parent too, the
// file events that ransomware leaves (documents renamed to a foreign
// extension; documents deleted while new files appear) in a sliding window,
// and names a process once it crosses a threshold, at most once a minute.
//
// Threads: one lock guards the counters; Observe and Forget may be called from
// any task. Memory is bounded to 2048 windows of three lists of 256 times.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/time.h"
#include "internal/telemetry/activity.h"
#include "internal/telemetry/behavior.h"

namespace telemetry {

inline constexpr size_t kMaxRewriteWindows = 2048;
inline constexpr size_t kMaxRewriteTimes = 256;
inline constexpr base::Duration kRewriteReportGap = std::chrono::seconds(60);

class Rewrites {
 public:
  Rewrites(base::Duration window, int renameThreshold, int replaceThreshold)
      : Window(window), RenameThreshold(renameThreshold), ReplaceThreshold(replaceThreshold) {}

  const base::Duration Window;  // length of the sliding window
  const int RenameThreshold;    // renames within the window that make a report
  const int ReplaceThreshold;   // deletions, and also creations, within the window that make a report

  // A new "mass_file_rewrite" match naming the process (PID, else its parent
  // PPID) whose counts crossed a threshold with this event, or none. Events
  // that do not count return before the lock.
  std::optional<Behavior> Observe(const FileActivity& event);
  // Drops the counters of a process id.
  void Forget(int64_t pid);

 private:
  enum class kind { kRenamed, kDeleted, kCreated };
  struct rewriteWindow {
    std::vector<base::Time> times[3];  // by kind, oldest first, at most 256 each
    base::Time reported;               // the last report; the zero time at first
  };

  bool count(int64_t pid, kind k, const base::Time& at);  // under mu_
  void prune(const base::Time& cutoff);                   // under mu_

  std::mutex mu_;
  std::unordered_map<int64_t, rewriteWindow> windows_;
};

std::unique_ptr<Rewrites> NewRewrites(base::Duration window, int renameThreshold, int replaceThreshold);

// ---- package-private ----

// The extension is in the document list (case ignored).
bool documentPath(std::string_view path);
// A document name with a foreign extension appended ("budget.xlsx.crypt").
bool appended(std::string_view path);

}  // namespace telemetry
