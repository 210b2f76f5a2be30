// Fuzz target: any bytes as a cache image. readImage must refuse the bytes or
// return a DB that scans without reading out of range.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/clamav/cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The mapping is page-aligned; a copy gives the same 8-byte alignment.
  std::string image(reinterpret_cast<const char*>(data), size);
  auto db = clamav::readImage(image);
  if (!db) return 0;
  static const std::string buffers[] = {"MZ\x90\0 some text ABCDEFGH", std::string(4096, 'A'), "logic and sig pcre1"};
  for (const std::string& b : buffers) (void)(*db)->Scan(b);
  return 0;
}
