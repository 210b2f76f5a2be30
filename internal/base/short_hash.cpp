#include "internal/base/short_hash.h"

#include "internal/base/unaligned.h"

namespace base {
namespace {

__extension__ typedef unsigned __int128 uint128;

// The high and low halves of the full product, folded together.
uint64_t foldedProduct(uint64_t a, uint64_t b) {
  const uint128 product = static_cast<uint128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

}  // namespace

// Loads overlap rather than read past the key; the length, mixed in first,
// tells such keys apart.
uint64_t ShortHash(std::string_view key, uint64_t seed) {
  constexpr uint64_t kA = 0xa0761d6478bd642f, kB = 0xe7037ed1a0b428db;
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t h = seed ^ n;
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    for (size_t i = 0; n - i > 16; i += 16) h = foldedProduct(Load64(p + i) ^ kA ^ h, Load64(p + i + 8) ^ kB ^ seed);
    a = Load64(p + (n > 16 ? n - 16 : 0));
    b = Load64(p + n - 8);
  } else if (n >= 4) {
    a = Load32(p);
    b = Load32(p + n - 4);
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
        static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16;
  }
  return foldedProduct(a ^ kA ^ h, b ^ kB ^ seed);
}

}  // namespace base
