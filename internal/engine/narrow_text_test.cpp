#include "internal/engine/narrow_text.h"

#include <random>
#include <span>

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/regex_oracle_testing.h"
#include "internal/engine/text_scan.h"

namespace engine {
namespace {

// a é b U+2028 c NBSP U+1F600 d: bytes a(0) é(1-2) b(3) U+2028(4-6) c(7)
// NBSP(8-9) U+1F600(10-13) d(14), narrowed to one byte each.
TEST(NarrowText, OneByteOfItsKindPerCharacter) {
  const std::optional<narrowText> n = narrowText::of("a\xC3\xA9" "b\xE2\x80\xA8" "c\xC2\xA0\xF0\x9F\x98\x80" "d", 1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->text(), "a\x80" "b\x82" "c\x81\x80" "d");
  const size_t utf8Of[] = {0, 1, 3, 4, 7, 8, 10, 14, 15};
  for (size_t k = 0; k < std::size(utf8Of); ++k) {
    EXPECT_EQ(n->utf8Offset(k), utf8Of[k]) << k;
    EXPECT_EQ(n->narrowStart(utf8Of[k]), k) << k;
    EXPECT_EQ(n->narrowEnd(utf8Of[k]), k) << k;
  }
  // Inside a character: the next one, or that one.
  struct inside {
    size_t utf8, start, end;
  } insides[] = {{2, 2, 1}, {5, 4, 3}, {6, 4, 3}, {9, 6, 5}, {11, 7, 6}, {13, 7, 6}};
  for (const inside& i : insides) {
    EXPECT_EQ(n->narrowStart(i.utf8), i.start) << i.utf8;
    EXPECT_EQ(n->narrowEnd(i.utf8), i.end) << i.utf8;
  }
}

TEST(NarrowText, EverySpaceKindAndTheRest) {
  const char32_t spaces[] = {0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x202F, 0x205F, 0x3000, 0xFEFF};
  const char32_t others[] = {0x85, 0x200B, 0x2027, 0x202A, 0xFFFD, 0xE9, 0x10FFFF};
  for (auto [runes, kind] : {std::pair{std::span<const char32_t>(spaces), kNarrowSpace},
                             {std::span<const char32_t>(others), kNarrowOther}}) {
    for (char32_t c : runes) {
      std::string text;
      base::AppendUTF8(text, c);
      EXPECT_EQ(narrowText::of(text, 1)->text(), std::string(1, kind)) << static_cast<uint32_t>(c);
    }
  }
  EXPECT_EQ(narrowText::of("\xE2\x80\xA9", 1)->text(), std::string(1, kNarrowLineEnd));
  EXPECT_EQ(narrowText::of("plain")->text(), "plain");
}

// A text of n bytes may hold n / maxShare characters beyond ASCII.
TEST(NarrowText, RefusesTextsDenseBeyondASCII) {
  EXPECT_FALSE(narrowText::of("\xC3\xA9" "a", 4).has_value());
  EXPECT_TRUE(narrowText::of("\xC3\xA9" "ab", 4).has_value());
  EXPECT_FALSE(narrowText::of("\xC3\xA9\xC3\xA9" "ab", 4).has_value());
  EXPECT_TRUE(narrowText::of("\xC3\xA9\xC3\xA9" "ab", 3).has_value());
}

// Searches through the narrowed text find what the UTF-8 programs find in
// the text, for every built-in pattern, on texts holding characters of every
// kind beyond ASCII among the patterns' literals.
TEST(NarrowText, BuiltinPatternsFindTheUTF8Matches) {
  const std::vector<std::string> wide = {"\xC3\xA9", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE1\x9A\x80",
                                         "\xE3\x80\x80", "\xEF\xBB\xBF", "\xC2\x85", "\xE2\x80\x8B", "\xF0\x9F\x98\x80",
                                         "\xEF\xBF\xBD"};
  const std::vector<std::string> ascii = {" ", "\t", "\n", "\r\n", "(", ")", "'", "\"", "/", ".", "=", "|", "-", "x",
                                          "0", "http://", "$_", "\\"};
  const std::vector<std::string>& literals = builtinPrefilter().literals();
  std::mt19937 rng(2028);
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    for (size_t n = 4 + rng() % 40; n > 0; --n) {
      const size_t pick = rng() % 8;
      if (pick == 0) {
        text += wide[rng() % wide.size()];
      } else {
        text += pick < 4 ? literals[rng() % literals.size()] : ascii[rng() % ascii.size()];
      }
    }
    const scan sc = newScan(text);
    for (const jsRe& re : builtinPatterns()) {
      const std::vector<matchSpan> want = testing::wholeTextMatches(re.re(), sc.text());
      ASSERT_EQ(sc.findAll(re, -1), want) << re.re().pattern() << "\n" << ::testing::PrintToString(text);
      ASSERT_EQ(sc.match(re), !want.empty()) << re.re().pattern() << "\n" << ::testing::PrintToString(text);
    }
  }
}

// In UTF-8 an empty match can fall inside a character (\B between two bytes of
// é), which the narrowed text cannot tell: a pattern without literals, which
// may match empty, keeps to its UTF-8 program.
TEST(NarrowText, EmptyMatchesInsideCharactersStay) {
  literalPrefilter literals;
  patternRegistry registry(literals);
  const jsRe& notBoundary = registry.mustRe("\\B", "");
  ASSERT_TRUE(notBoundary.lits().empty());
  const scan sc = newScan("a\xC3\xA9" "bcdefgh", literals);
  const std::vector<matchSpan> found = sc.findAll(notBoundary, -1);
  EXPECT_EQ(found, testing::wholeTextMatches(notBoundary.re(), sc.text()));
  EXPECT_EQ(found.front(), (matchSpan{2, 2}));
}

}  // namespace
}  // namespace engine
