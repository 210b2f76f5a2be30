/*
 * Checks short, exactly fitting and overlong texts.
 */
#include "internal/base/excerpt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Excerpt, CutsLongTextBeforeAUTF8Sequence) {
  const std::string a200(200, 'a');
  struct Case {
    std::string text, want;
  };
  // In the fifth case "ñ" fills bytes 199 and 200, so a cut at 200 would split it and moves back
  // to 199.
  for (const Case& c : {Case{"", ""}, Case{"corto", "corto"}, Case{a200, a200}, Case{a200 + "b", a200 + "…"},
                        Case{std::string(199, 'a') + "ñandú", std::string(199, 'a') + "…"},
                        Case{std::string(9 << 20, 'x'), std::string(200, 'x') + "…"}}) {
    EXPECT_EQ(Excerpt(c.text), c.want) << c.text.substr(0, 20) << " (" << c.text.size() << " bytes)";
  }
}

}  // namespace
}  // namespace base
