// The socket table and process list parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/ids/parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Every parser gets the same bytes, whichever format they resemble. Results are dropped: a run
  // fails only by crashing or a sanitizer report.
  ids::ParseTable("linux", text);
  ids::ParseTable("windows", text);
  ids::ParseLsof(text);
  ids::ParseProcesses(text, base::Time::Unix(1765883818).In(3600));
  return 0;
}
