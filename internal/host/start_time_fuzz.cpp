// Process start texts: /proc/PID/stat contents and ps's lstart output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/host/start_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)host::startTicks(text);
  (void)host::parseLStart(text);
  return 0;
}
