#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u2003x\u3000", "x"},
      {"\u0085y\v\f\r", "y"},
      {"\u200bz", "\u200bz"},  // zero-width space is not white space
      {"   ", ""},
      {"\xff ", "\xff"},
      {" é ", "é"},
      {" \u3000 \t\u2003 x \u00a0 \u3000\n", "x"},  // ASCII and other white space mixed
      {" \u3000 ", ""},
      {"\x1c\x1fq\x1e", "\x1c\x1fq\x1e"},  // separators that are not white space
      {" \x80 ", "\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a:b:c", ':'), (V{"a", "b", "c"}));
  EXPECT_EQ(Split("::", ':'), (V{"", "", ""}));
  EXPECT_EQ(Split("", ':'), (V{""}));
  EXPECT_EQ(Split("abc", ':'), (V{"abc"}));
}

// Only A-Z change: other letters and bytes that are not UTF-8 stay as they are.
TEST(ToLowerASCII, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ToLowerASCII("AbC-09_Z@[`{"), "abc-09_z@[`{");
  EXPECT_EQ(ToLowerASCII("ÉCOLE\xff"), "École\xff");
  EXPECT_EQ(ToLowerASCII(std::string("A\0B", 3)), std::string("a\0b", 3));
}

}  // namespace
}  // namespace base
