// Fuzz target: any bytes as a mirror download. checkDownload must refuse them
// or return a verified header, without reading out of range.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/clamav/mirror_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto header = clamav::checkDownload(body, int64_t{1} << 20);
  if (header && !header->Verified) std::abort();
  return 0;
}
