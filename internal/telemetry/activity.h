// The activity watch: runs the system's event-stream tool, eslogger, decodes
// the one JSON object per line that it writes, and hands each process, exit
// and file event to the caller's callbacks. Apart from a per-second budget of
// file events it keeps no state between events.
//
// Threads: WatchActivity runs on the calling task and so do all callbacks,
// one event at a time, in the order of the lines. ActivityStats is owned by
// the caller and may be read by other tasks while the watch writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/protocol/records.h"

namespace telemetry {

inline constexpr int kDefaultMaxEventsPerSecond = 2000;

// The watch settings.
struct ActivityConfig {
  bool Files = false;    // also watch file renames, deletions and creations
  bool Network = false;  // watch outbound connections; no effect on macOS
  int MaxEventsPerSecond = 0;  // file events per calendar second; 0 or less: 2000

  // The config with the default budget put in for 0 or less.
  ActivityConfig Normalized() const;
  friend bool operator==(const ActivityConfig&, const ActivityConfig&) = default;
};

// Counters of a watch, each changed only by atomic addition.
struct ActivityStats {
  std::atomic<uint64_t> Events{0};       // lines decoded into one of the six handled events
  std::atomic<uint64_t> Dropped{0};      // file events refused by the per-second budget
  std::atomic<uint64_t> Unparsed{0};     // lines that did not decode or carried no handled event
  std::atomic<uint64_t> Lost{0};         // never on macOS
  std::atomic<uint64_t> BuffersLost{0};  // never on macOS
};

// One file event.
struct FileActivity {
  int64_t PID = 0;      // acting process
  std::string Op;       // "rename", "delete" or "create"
  std::string Path;     // destination of a rename or create; the removed path of a delete
  std::string OldPath;  // source of a rename; empty otherwise
  int64_t PPID = 0;     // 0 as delivered; the consumer fills it from its tracker
  base::Time At;        // event time, UTC
  friend bool operator==(const FileActivity&, const FileActivity&) = default;
};

// The callbacks of a watch; each may be empty, and an event whose callback
// is empty is counted and otherwise ignored.
struct ActivityHandlers {
  std::function<void(const protocol::ProcessInfo&)> onProcess;  // exec and fork
  std::function<void(int64_t pid)> onExit;
  std::function<void(const FileActivity&)> onFile;
  // Outbound connections (remote address text and port); never called on macOS.
  std::function<void(int64_t pid, std::string_view address, int port)> onConnect;
};

// "telemetría de procesos no disponible en esta plataforma": wrapped by
// WatchActivity when the tool is missing; compare with Error::Is.
const base::Error& ErrTelemetryUnsupported();

// Runs the tool until its output ends or ctx ends. Returns success once ctx
// has ended, whatever the child did; otherwise the failure: the wrapped
// ErrTelemetryUnsupported when the tool is missing, "eslogger: %w" when it
// cannot start, "eslogger sin Acceso total al disco (TCC): %s" when it lacks
// Full Disk Access, "eslogger: %s" with its error output, "eslogger: %w" with
// its exit error when it wrote nothing, or "eslogger terminó".
base::Status WatchActivity(const base::Context& ctx, ActivityConfig config, ActivityStats& stats,
                           const ActivityHandlers& handlers);

// The tool, "/usr/bin/eslogger" unless a test has pointed it elsewhere. Set it
// before any task uses it.
std::string EsloggerPath();
void SetEsloggerPath(std::string path);

}  // namespace telemetry
