/*
 * Checks the shape and variation of random hex text and samples a hundred seeds for zero.
 */
#include "internal/base/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base {
namespace {

TEST(RandomHex, LowerCaseHexOfTheBytesAskedFor) {
  auto a = RandomHex(16, "x");
  auto b = RandomHex(16, "x");
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Two 16-byte draws are 128 bits each, so a chance match is negligible.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomHex(0, "x").value(), "");
}

TEST(RandomSeed, NeverZero) {
  for (int i = 0; i < 100; ++i) EXPECT_NE(RandomSeed(), 0u);
}

}  // namespace
}  // namespace base
