#include "internal/engine/jsregex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace engine {
namespace {

constexpr std::string_view kSpace =
    R"(\t\n\x0b\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})";

TEST(TranslateJSRegex, Table) {
  const std::string space(kSpace);
  struct row {
    std::string pattern, flags, want;
  } rows[] = {
      {R"(ab\u00e9)", "", R"(ab\x{00e9})"},
      {R"(a\u12)", "", R"(a\u12)"},
      {R"([\s\d])", "", "[" + space + R"(\d])"},
      {R"(\s)", "", "[" + space + "]"},
      {R"(\S)", "", "[^" + space + "]"},
      {R"([a[b])", "", R"([a\[b])"},
      {R"([^[]x)", "", R"([^\[]x)"},
      {R"(a\/b)", "", "a/b"},
      {R"(\0)", "", R"(\0)"},
      {R"(\d\w\b\.\[)", "", R"(\d\w\b\.\[)"},
      {"^a$", "", R"(^a\z)"},
      {"^a$", "m", R"((?:(?m:^)|[\r\x{2028}\x{2029}])a(?m:$))"},
      {"a.b", "", R"(a[^\n\r\x{2028}\x{2029}]b)"},
      {"a.b", "s", "a(?s:.)b"},
      {"[.^$]", "m", "[.^$]"},
      {"x", "gi", "(?i)x"},
      {"(?<year>\\d{4})", "", "(?P<year>\\d{4})"},
      {"(?<=a)b", "", "(?<=a)b"},
      {"(?<!a)b", "", "(?<!a)b"},
      {"(?:a)", "", "(?:a)"},
      {"[]", "", "[]"},
  };
  for (const auto& r : rows) {
    auto got = translateJSRegex(r.pattern, r.flags);
    ASSERT_TRUE(got.has_value()) << r.pattern;
    EXPECT_EQ(*got, r.want) << r.pattern << " /" << r.flags;
  }
}

TEST(TranslateJSRegex, Refusals) {
  for (std::string_view p : {"abc\\", "[\\S]", "(a)\\1", "\\9"}) {
    auto got = translateJSRegex(p, "");
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(got.error().Is(errUntranslatableRegex()));
    EXPECT_EQ(got.error().message(), "regex no traducible a RE2");
  }
}

TEST(CompileRE2, CompilerErrorsPassThrough) {
  for (std::string_view p : {"a\\u12", "(?<=a)b", "[]", "(a"}) {
    auto translated = translateJSRegex(p, "");
    ASSERT_TRUE(translated.has_value());
    auto compiled = compileRE2(*translated);
    ASSERT_FALSE(compiled.has_value()) << p;
    EXPECT_FALSE(compiled.error().message().empty());
  }
  auto ok = compileRE2(*translateJSRegex("(?<n>x)", ""));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->lits().empty());
  EXPECT_EQ(ok->re().NamedCapturingGroups().count("n"), 1u);
}

TEST(FoldSafe, ReplacesLookalikesAndBadBytes) {
  EXPECT_EQ(foldSafe("plain ascii \xC3\xA9"), "plain ascii \xC3\xA9");
  EXPECT_EQ(foldSafe("\xE2\x84\xAA" "ey"), "\xEF\xBF\xBD" "ey");   // Kelvin sign
  EXPECT_EQ(foldSafe("\xC5\xBFtop"), "\xEF\xBF\xBDtop");          // long s: one byte longer
  EXPECT_EQ(foldSafe("a\xFF" "b\xF0\x90\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

jsRe compiled(std::string_view pattern, std::string_view flags) {
  auto translated = translateJSRegex(pattern, flags);
  EXPECT_TRUE(translated.has_value()) << pattern;
  auto re = compileRE2(*translated);
  EXPECT_TRUE(re.has_value()) << pattern;
  return *re;
}

TEST(JsReTest, MatchesAsECMAScriptWould) {
  EXPECT_TRUE(compiled("key", "i").test("KEY"));
  EXPECT_FALSE(compiled("key", "i").test("\xE2\x84\xAA" "ey"));
  EXPECT_FALSE(compiled("stop", "i").test("\xC5\xBFtop"));
  // An ill-formed byte is one character that "." matches, as U+FFFD would be.
  EXPECT_TRUE(compiled("^a.b$", "").test("a\xFF" "b"));
  EXPECT_TRUE(compiled("\\s", "").test("\xE2\x80\xA8"));
  EXPECT_FALSE(compiled("\\s", "").test("\xC2\x85"));  // U+0085 is no ECMAScript space
  EXPECT_FALSE(compiled("a$", "").test("a\n"));        // "$" is the very end without m
  EXPECT_TRUE(compiled("a$", "m").test("a\nb"));
  EXPECT_FALSE(compiled("a.b", "").test("a\nb"));
  EXPECT_FALSE(compiled("a.b", "").test("a\rb"));
  EXPECT_TRUE(compiled("a.b", "s").test("a\nb"));
}

}  // namespace
}  // namespace engine
