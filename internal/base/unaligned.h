// Loads of a few bytes at any address, in the machine's byte order: the
// word-at-a-time scans read text this way. The bytes must be readable.
#pragma once

#include <cstdint>
#include <cstring>

namespace base {

inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace base
