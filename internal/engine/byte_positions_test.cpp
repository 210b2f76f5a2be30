#include "internal/engine/byte_positions.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace engine {
namespace {

// Every offset of every byte value, against a look at each byte: texts of
// lengths around the 16- and 64-byte steps, dense and sparse, with the
// wanted byte at the first and last places and bytes that differ from it
// only in the high bit.
TEST(EachByte, ListsEveryOffsetInOrder) {
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    const auto wanted = static_cast<char>(rng() % 256);
    const std::string alphabet = {wanted, static_cast<char>(wanted ^ 0x80), 'a', '\n'};
    std::string text(rng() % 200, 'x');
    const unsigned density = 1 + rng() % 4;
    for (char& c : text) c = alphabet[rng() % density];
    std::vector<size_t> want, got;
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == wanted) want.push_back(i);
    eachByte(text, wanted, [&](size_t at) { got.push_back(at); });
    ASSERT_EQ(got, want) << round;
  }
  size_t calls = 0;
  eachByte("", '\n', [&](size_t) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace engine
