// ps output on arbitrary bytes: every record the reader keeps has a path
// without surrounding blanks, and the tracker it feeds keeps its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/telemetry/tracker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  telemetry::Tracker tracker;
  for (const protocol::ProcessInfo& record : telemetry::parsePS(text)) {
    if (record.Path.empty() || record.Path != base::TrimSpace(record.Path)) std::abort();
    if (record.Path.find('\n') != std::string::npos) std::abort();
    if (tracker.Observe(record).size() > telemetry::kMaxChain) std::abort();
  }
  if (tracker.Recent(std::chrono::hours(1)).size() > telemetry::kMaxRecent) std::abort();
  return 0;
}
