// libFuzzer target: iocs.json as a package carries it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/definitions/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)definitions::parseIOCs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
