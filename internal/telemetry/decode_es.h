// Decoding of eslogger's JSON lines. Package-private.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/time.h"
#include "internal/protocol/records.h"
#include "internal/telemetry/activity.h"

namespace telemetry {

inline constexpr size_t kMaxCommandBytes = 2000;

// One decoded line: a process record (exec or fork), an exit, or a file event.
struct esEvent {
  enum class Kind { kProcess, kExit, kFile };
  Kind kind = Kind::kProcess;
  protocol::ProcessInfo process;  // kProcess
  int64_t pid = 0;                // kExit: the process that ended
  FileActivity file;              // kFile
};

// The event of one line, or none when the line does not decode or carries
// none of exec, fork, exit, rename, unlink and create (checked in that order).
std::optional<esEvent> decodeES(std::string_view line);

// An RFC 3339 time (fraction optional) in UTC; now() for text that does not parse.
base::Time esTime(std::string_view text);

}  // namespace telemetry
