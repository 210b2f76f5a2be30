#include "internal/engine/text_scan.h"

#include <re2/re2.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"

namespace engine {
namespace {

class ScanTest : public ::testing::Test {
 protected:
  literalPrefilter literals;
  patternRegistry registry{literals};
};

TEST_F(ScanTest, PrefilterSkipsPatternsWhoseLiteralsAreAbsent) {
  const jsRe& iex = registry.mustRe(R"(\b(?:IEX|Invoke-Expression)\b)", "i");
  const jsRe& year = registry.mustRe(R"(\d{4})", "");
  ASSERT_EQ(iex.lits().size(), 2u);
  EXPECT_TRUE(year.lits().empty());

  scan upper = newScan("INVOKE-EXPRESSION $x", literals);
  EXPECT_TRUE(upper.present(iex.lits()[1]));
  EXPECT_TRUE(upper.match(iex));
  scan none = newScan("nothing here 2024", literals);
  EXPECT_FALSE(none.present(iex.lits()[0]));
  EXPECT_FALSE(none.match(iex));
  EXPECT_TRUE(none.match(year));
  EXPECT_EQ(none.findAll(year, -1), (std::vector<matchSpan>{{13, 17}}));
}

TEST_F(ScanTest, KelvinSignNeverPassesForK) {
  const jsRe& key = registry.mustRe("key", "i");
  scan s = newScan("\xE2\x84\xAA" "ey KEY", literals);
  EXPECT_EQ(s.findAll(key, -1), (std::vector<matchSpan>{{6, 9}}));
}

TEST_F(ScanTest, FindAllLimitsAndOffsetsIntoTheFoldedText) {
  const jsRe& ab = registry.mustRe("ab", "");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "ab ";
  scan s = newScan(text, literals);
  auto first = s.findAll(ab, 16);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(first[15], (matchSpan{45, 47}));
  EXPECT_EQ(s.findAll(ab, -1).size(), 40u);
  EXPECT_TRUE(s.findAll(ab, 0).empty());
  // The long s grows by one byte, so the match lies one byte further on.
  scan longS = newScan("\xC5\xBF" "ab", literals);
  EXPECT_EQ(longS.findAll(ab, -1), (std::vector<matchSpan>{{3, 5}}));
  EXPECT_EQ(longS.text(), "\xEF\xBF\xBD" "ab");
}

TEST_F(ScanTest, EmptyMatchesMoveOneCharacterOn) {
  const jsRe& as = registry.mustRe("a*", "");
  scan s = newScan("ba\xC3\xA9", literals);
  EXPECT_EQ(s.findAll(as, -1), (std::vector<matchSpan>{{0, 0}, {1, 2}, {2, 2}, {4, 4}}));
}

TEST_F(ScanTest, AnchorsSeeTheWholeText) {
  const jsRe& word = registry.mustRe(R"(\bfoo)", "");
  const jsRe& start = registry.mustRe("^x", "");
  scan s = newScan("foo xfoo foo", literals);
  EXPECT_EQ(s.findAll(word, -1), (std::vector<matchSpan>{{0, 3}, {9, 12}}));
  EXPECT_TRUE(newScan("xx", literals).findAll(start, -1).size() == 1);
}

// A part of the text searches with the program for ASCII text exactly where
// it holds no byte from 0x80 up, the bytes around it whatever they are.
TEST_F(ScanTest, PartsWithoutHighBytesSearchWithTheASCIIProgram) {
  const jsRe& dot = registry.mustRe("a.", "");
  ASSERT_NE(&dot.re(true), &dot.re());
  EXPECT_EQ(&newScan("plain", literals).program(dot), &dot.re(true));
  const scan s = newScan("ab\xC3\xA9" "cd\xC3\xA9" "ef", literals);  // é at 2 and at 6
  struct part {
    size_t from, to;
    bool ascii;
  } parts[] = {{0, 2, true}, {0, 3, false}, {2, 4, false}, {3, 5, false}, {4, 6, true}, {4, 7, false},
               {5, 6, true}, {7, 9, false}, {8, 10, true}, {0, 10, false}, {4, 4, true}};
  for (const part& p : parts)
    EXPECT_EQ(&s.program(dot, p.from, p.to), p.ascii ? &dot.re(true) : &dot.re()) << p.from << "-" << p.to;
  EXPECT_EQ(&s.program(dot), &dot.re());
  // "." takes all of é: the UTF-8 program searched the text.
  EXPECT_EQ(s.findAll(dot, -1), (std::vector<matchSpan>{{0, 2}}));
  EXPECT_EQ(newScan("xa\xC3\xA9", literals).findAll(dot, -1), (std::vector<matchSpan>{{1, 4}}));
}

// A decoded text is well-formed UTF-8 whatever the bytes held, so its scan
// folds it without checking it again and reads what a scan of the same text
// reads: random bytes with byte-order marks, UTF-16 halves, ill-formed
// sequences, the Kelvin sign and the long s.
TEST(BuiltinScan, ADecodedTextScansAsItsText) {
  const std::string_view pieces[] = {"a", "Z ", "\0", "\xEF\xBB\xBF", "\xFF\xFE", "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9",
                                     "\xFF", "\xE2\x84", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "eval(", "http://"};
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    for (size_t n = rng() % 40; n > 0; --n) bytes += pieces[rng() % std::size(pieces)];
    if (round % 3 == 0)  // every other byte zero: a UTF-16 guess
      for (size_t i = 1; i < bytes.size(); i += 2) bytes[i] = '\0';
    const decodedText decoded = decodeText(bytes);
    ASSERT_TRUE(base::IsValidUTF8(decoded.text)) << round;
    ASSERT_EQ(foldValidUTF8(decoded.text), foldSafe(decoded.text)) << round;
    ASSERT_EQ(newScan(decoded).text(), newScan(decoded.text).text()) << round;
  }
}

TEST(BuiltinScan, BuiltinPatternsAreRegisteredBeforeTheAutomaton) {
  scan s = newScan("#!/bin/sh\necho hi\n");
  EXPECT_GT(builtinPrefilter().size(), 0u);
  EXPECT_EQ(builtinPrefilter().built().outStart.size(), builtinPrefilter().built().states() + 1);
  EXPECT_FALSE(s.text().empty());
}

// Built-in patterns compile on first use; each one must compile (a failure
// stops the process).
TEST(BuiltinScan, EveryBuiltinPatternCompiles) {
  EXPECT_GT(builtinPatterns().size(), 100u);
  for (const jsRe& re : builtinPatterns()) {
    EXPECT_TRUE(re.re().ok()) << re.re().pattern();
    EXPECT_TRUE(re.re(true).ok()) << re.re(true).pattern();
  }
}

TEST(BuiltinScan, APatternCompilesOnceForAllThreads) {
  literalPrefilter literals;
  patternRegistry registry(literals);
  const jsRe& re = registry.mustRe(R"(\bIEX\b)", "i");
  std::vector<const re2::RE2*> seen(8), seenASCII(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        seen[i] = &re.re();
        seenASCII[i] = &re.re(true);
      });
  }
  for (const re2::RE2* p : seen) EXPECT_EQ(p, seen[0]);
  for (const re2::RE2* p : seenASCII) EXPECT_EQ(p, seenASCII[0]);
  EXPECT_NE(seenASCII[0], seen[0]);
  EXPECT_TRUE(RE2::PartialMatch("x iex y", *seen[0])) << seen[0]->pattern();
}

}  // namespace
}  // namespace engine
