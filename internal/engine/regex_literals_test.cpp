#include "internal/engine/regex_literals.h"

#include <gtest/gtest.h>

#include "internal/engine/jsregex.h"

namespace engine {
namespace {

using list = std::optional<std::vector<std::string>>;

list literalsOf(std::string_view pattern, std::string_view flags = "") {
  auto translated = translateJSRegex(pattern, flags);
  EXPECT_TRUE(translated.has_value()) << pattern;
  return requiredLiterals(*translated);
}

TEST(RequiredLiterals, Table) {
  using v = std::vector<std::string>;
  struct row {
    std::string pattern, flags;
    list want;
  } rows[] = {
      {R"(\d{4})", "", std::nullopt},
      {"(?:foo)?", "", std::nullopt},
      {"foo|ba", "", v{"foo", "ba"}},
      {"x(?:foo|b)y", "", std::nullopt},
      {"Invoke-Expression", "i", v{"invoke-expression"}},
      {"FOO", "", v{"foo"}},
      {R"(\bcurl\s+-F\b)", "", v{"curl"}},  // the longest shortest literal of the sequence
      {"ab(?:cdef|ghij)", "", v{"cdef", "ghij"}},
      {"abc*", "", v{"ab"}},                // the star takes only "c"
      {"(?:abc)+", "", v{"abc"}},
      {"(?:abc){2,}", "", v{"abc"}},
      {"(?:abc){0,2}", "", std::nullopt},
      {"a*", "", std::nullopt},
      {"", "", std::nullopt},
      {"a|", "", std::nullopt},
      {R"(caf\u00e9)", "", std::nullopt},   // a character beyond ASCII spoils the run
      {R"(\.exe$)", "i", v{".exe"}},
      {R"(a\/b)", "", v{"a/b"}},
      {R"(\x41\x42c)", "", v{"abc"}},
      {"[abc]de", "", v{"de"}},
      {"[a]]xy", "", v{"]xy"}},
      {"(?<n>word)s", "", v{"word"}},       // a group is a part of its own
      {"x{2}", "", std::nullopt},           // one character repeated is no run
      {"ab{,2}", "", v{"ab{,2}"}},          // "{" that is no count is a literal
      {R"(\\x)", "", v{"\\x"}},
  };
  for (const auto& r : rows) EXPECT_EQ(literalsOf(r.pattern, r.flags), r.want) << r.pattern;
}

TEST(RequiredLiterals, RE2OnlySyntax) {
  using v = std::vector<std::string>;
  EXPECT_EQ(requiredLiterals(R"(\QA.b\E+x)"), (v{"a.b"}));
  EXPECT_EQ(requiredLiterals(R"(\pLab|cd)"), (v{"ab", "cd"}));
  EXPECT_EQ(requiredLiterals(R"(\p{Greek}xy)"), (v{"xy"}));
  EXPECT_EQ(requiredLiterals(R"([[:alpha:]]zz)"), (v{"zz"}));
  EXPECT_EQ(requiredLiterals(R"((?i:ab)(?-i)cd)"), (v{"ab"}));
  EXPECT_EQ(requiredLiterals(R"(\141\142)"), (v{"ab"}));
  EXPECT_EQ(requiredLiterals(R"(\Cxy)"), (v{"xy"}));
}

TEST(RequiredLiterals, DeepNestingGivesNone) {
  std::string deep(5000, '(');
  deep += "ab";
  deep += std::string(5000, ')');
  EXPECT_EQ(requiredLiterals(deep), std::nullopt);
}

}  // namespace
}  // namespace engine
