#include "internal/base/short_hash.h"

#include "internal/base/random.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

// Keys of every length around the load sizes, each against the keys that
// differ from it in one byte or in length alone: the overlapping loads must
// still see every byte and every length.
TEST(ShortHash, EveryByteAndTheLengthCount) {
  const uint64_t seed = RandomSeed();
  std::set<uint64_t> seen;
  size_t keys = 0;
  for (size_t n = 0; n <= 40; ++n) {
    const std::string key(n, '\0');
    seen.insert(ShortHash(key, seed));
    ++keys;
    for (size_t at = 0; at < n; ++at) {
      std::string other = key;
      other[at] = 'x';
      seen.insert(ShortHash(other, seed));
      ++keys;
    }
  }
  EXPECT_EQ(seen.size(), keys);
}

TEST(ShortHash, TheSeedDecides) {
  EXPECT_EQ(ShortHash("example.com", 1), ShortHash(std::string("example.com"), 1));
  EXPECT_NE(ShortHash("example.com", 1), ShortHash("example.com", 2));
}

}  // namespace
}  // namespace base
