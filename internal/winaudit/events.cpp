/*
 * Each reader fails at once with a newly built error, and the two batch readers hand back the
 * caller's cursor, so its position is kept.
 */
#include "internal/winaudit/events.h"

namespace winaudit {
namespace {

base::Error onlyOnWindows() { return base::Error("solo en Windows"); }

}  // namespace

Batch<Logon> Read(uint64_t cursor) { return {.Cursor = cursor, .Err = base::Fail(onlyOnWindows())}; }

Batch<SecurityEvent> ReadIDS(uint64_t cursor) { return {.Cursor = cursor, .Err = base::Fail(onlyOnWindows())}; }

base::Result<uint64_t> LatestIDS() { return base::Fail(onlyOnWindows()); }

}  // namespace winaudit
