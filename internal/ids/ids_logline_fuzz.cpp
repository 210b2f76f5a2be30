// The per-line path of an authentication log poll: the stamp, then the
// evidence patterns.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/ids/parsers.h"
#include "internal/ids/source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const base::Time now = base::Time::Unix(1765883818);
  if (auto at = ids::authTime(line, now)) ids::TextRecord("fuzz:0", line, *at, "auth.log");
  ids::TextRecord("fuzz:1", line, now, "journald");
  ids::endpoint(line);
  return 0;
}
