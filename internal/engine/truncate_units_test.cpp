#include "internal/engine/truncate_units.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(TruncateUnits, NeverSplitsACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct row {
    std::string text;
    size_t n;
    std::string want;
  } rows[] = {
      {"abcdef", 4, "abcd"},
      {"abcdef", 0, ""},
      {"abc", 3, "abc"},
      {"abc" + emoji + "x", 4, "abc" + emoji},  // starts at unit 3: kept whole, 5 units
      {"abcd" + emoji, 4, "abcd"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
      {"\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // 4 bytes but 2 units: whole
      {"a\xF0\x90\x80z", 2, "a\xF0"},               // each ill-formed byte is one unit
  };
  for (const auto& r : rows) EXPECT_EQ(truncateUnits(r.text, r.n), r.want) << r.text << " at " << r.n;
}

}  // namespace
}  // namespace engine
