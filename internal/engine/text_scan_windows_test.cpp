// Searching only the windows around literal occurrences must find exactly
// what a search of the whole text finds, for every built-in pattern.
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/walk.h"
#include "internal/engine/analyze_corpus_testing.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/regex_oracle_testing.h"
#include "internal/engine/text_scan.h"

namespace engine {
namespace {

// Returns how many patterns ran on windows, to show the test reaches them.
size_t expectSameMatches(std::string_view name, std::string_view input) {
  const scan sc = newScan(input);
  size_t windowed = 0;
  for (const jsRe& re : builtinPatterns()) {
    const std::vector<matchSpan> want = testing::wholeTextMatches(re.re(), sc.text());
    const std::vector<matchSpan> got = sc.findAll(re, -1);
    EXPECT_EQ(got, want) << name << " " << re.re().pattern();
    EXPECT_EQ(sc.match(re), !want.empty()) << name << " " << re.re().pattern();
    if (got != want) return windowed;
    if (sc.windows(re)) ++windowed;
  }
  return windowed;
}

TEST(ScanWindows, SameMatchesOnTheGoldenCorpus) {
  constexpr size_t kMaxBytes = 1 << 20;
  size_t windowed = 0;
  base::WalkFiles(
      TESTDATA_DIR,
      [&](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        windowed += expectSameMatches(path, std::string_view(bytes.str()).substr(0, kMaxBytes));
        return !::testing::Test::HasFailure();
      },
      [](const std::string& path) { ADD_FAILURE() << "unreadable " << path; });
  for (const testing::namedScript& s : testing::benchScripts()) {
    windowed += expectSameMatches(s.name, s.text);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(windowed, 0u);
}

// Texts of the patterns' own literals, white space, line ends and the
// punctuation the patterns look for, so that windows meet, touch and cut
// matches short.
TEST(ScanWindows, SameMatchesOnRandomTexts) {
  std::vector<std::string> pieces = {" ",  "  ", "\t", "\n", "\r\n", "\\", "\\\\", "/",  ".",  "-",   "(",
                                     ")",  "'",  "\"", "|",  ";",    ":",  "=",    "$_", "0",  "127", "1.2.3.4",
                                     "é",  "\xe2\x80\xa8", "\xff", "K", "ab", "x",  "_0x1a2b", "http://", "\xc2\xa0"};
  const std::vector<std::string>& literals = builtinPrefilter().literals();
  std::mt19937 rng(11);
  size_t windowed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) {
      std::string piece = rng() % 2 ? literals[rng() % literals.size()] : pieces[rng() % pieces.size()];
      if (rng() % 4 == 0)
        for (char& c : piece)
          if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      text += piece;
    }
    windowed += expectSameMatches(::testing::PrintToString(text), text);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(windowed, 0u);
}

// Lines far longer than the windows, dense with literals that many patterns
// require, between short lines that hold matches: the windows keep to the
// lines their patterns allow.
TEST(ScanWindows, LongLinesOfLiteralsKeepTheMatchesOfTheWholeText) {
  std::string slot = "FromBase64String( WScript.Shell Invoke-Expression display dialog ";
  slot.resize(66, ' ');
  std::string line;
  while (line.size() < (64u << 10)) line += slot;
  const std::string shortLines = "\npowershell -enc QUJDREVGR0hJSktMTU5PUA==\nIEX (New-Object Net.WebClient)\n";
  size_t windowed = 0;
  for (const std::string& text : {shortLines + line + shortLines + line, "\n" + line + "\n\n" + line + "\n",
                                  line + shortLines})
    windowed += expectSameMatches("long lines", text);
  EXPECT_GT(windowed, 0u);
}

// Random texts of up to maxPieces pieces, every other one padded long so that
// windows are worth making: each pattern finds in its windows what it finds in
// the whole text. Counts the searches made in windows and the matches.
struct windowTally {
  size_t windowed = 0, matched = 0;
  size_t gated = 0;  // searches skipped by a condition although a literal occurs
};
windowTally expectWindowsMatchWholeText(literalPrefilter& literals, const std::vector<const jsRe*>& patterns,
                                        const std::vector<std::string>& pieces, unsigned seed, int maxPieces) {
  std::mt19937 rng(seed);
  windowTally tally;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % maxPieces);
    for (int i = 0; i < length; ++i) text += pieces[rng() % pieces.size()];
    if (round % 2) text = std::string(200, 'q') + " " + text + " " + std::string(300, '.');
    const scan sc = newScan(text, literals);
    for (const jsRe* re : patterns) {
      const std::vector<matchSpan> want = testing::wholeTextMatches(re->re(), sc.text());
      EXPECT_EQ(sc.findAll(*re, -1), want) << ::testing::PrintToString(text) << " " << re->re().pattern();
      EXPECT_EQ(sc.match(*re), !want.empty()) << ::testing::PrintToString(text) << " " << re->re().pattern();
      if (::testing::Test::HasFailure()) return tally;
      if (sc.windows(*re)) ++tally.windowed;
      tally.matched += want.size();
      tally.gated += !sc.mayMatch(*re) && std::any_of(re->lits().begin(), re->lits().end(),
                                                      [&](int32_t pos) { return sc.present(pos); });
    }
  }
  return tally;
}

// Patterns whose matches reach through runs without white space (\S*, a
// class repeated without bound) on either side of their literals.
TEST(ScanWindows, WordRunsKeepTheMatchesOfTheWholeText) {
  literalPrefilter literals;
  patternRegistry registry{literals};
  const std::vector<const jsRe*> patterns = {
      &registry.mustRe(R"(sophos\S*)", "i"),
      &registry.mustRe(R"(\bstop\s+(?:ab|sophos\S*|xy)\b)", "i"),
      &registry.mustRe(R"((?:^|\s)-(?:e|en|enc|enco|encodedcommand)\s+[A-Za-z0-9+/=]{20,})", "i"),
      &registry.mustRe(R"(\S+\s*sophos)", ""),
      &registry.mustRe(R"([a-z]{3,}[^\s]*\s?xy[^\t\n\v\f\r ]+ab)", ""),
      &registry.mustRe(R"(\bx[^\n]*\S*sophos)", ""),  // only the line bounds the reach before
  };
  const std::vector<std::string> pieces = {"sophos", "stop", "-e", "-Enc", "-encodedcommand", "ab", "xy", " ",
                                           "  ", "\t", "\v", "\n", "\r\n", "\xc3\xa9", "\xc2\xa0", "\xff",
                                           "QUJD", "ZGVm", "=", "/", "+", "x", ".", "|"};
  const windowTally tally = expectWindowsMatchWholeText(literals, patterns, pieces, 5, 60);
  EXPECT_GT(tally.windowed, 1000u);
  EXPECT_GT(tally.matched, 1000u);
}

// Patterns whose literals are the ASCII stretches of runs with letters beyond
// ASCII: the windows reach over those letters, in either case and of any
// length in bytes, as a character each.
TEST(ScanWindows, RunsBeyondASCIIKeepTheMatchesOfTheWholeText) {
  literalPrefilter literals;
  patternRegistry registry{literals};
  const std::vector<const jsRe*> patterns = {
      &registry.mustRe("vos fichiers ont \u00e9t\u00e9 (?:chiffr\u00e9s|crypt\u00e9s)", "i"),
      &registry.mustRe("\\b(?:Ihre|deine) Dateien wurden verschl\u00fcsselt\\b", "i"),
      &registry.mustRe("\u00fcber\\s+all\u00e9s[^\\n]{0,3}x", ""),
      &registry.mustRe("\u4f60\u7684ab\u6587\u4ef6", ""),
  };
  const std::vector<std::string> pieces = {
      "vos fichiers ont ", "VOS FICHIERS ONT ", "\u00e9", "\u00c9", "t", "T", "chiffr", "crypt", "s", " ",
      "Ihre", "deine", " Dateien wurden verschl", " DATEIEN WURDEN VERSCHL", "\u00fc", "\u00dc", "sselt",
      "ber", "all", "x", "\n", "\u4f60\u7684", "ab", "\u6587\u4ef6", "\xff", "q",
      // Whole matches and their starts, so that matches and cut matches are many.
      "vos fichiers ont \u00e9t\u00e9 chiffr\u00e9s", "VOS FICHIERS ONT \u00c9T\u00c9 CRYPT\u00c9S",
      "vos fichiers ont \u00e9t\u00e9 ", "Ihre Dateien wurden verschl\u00fcsselt",
      "DEINE DATEIEN WURDEN VERSCHL\u00dcSSELT", "\u00fcber all\u00e9s", "\u00fcber \n all\u00e9s", "\u00fcber  all\u00e9s",
      "\u4f60\u7684ab\u6587\u4ef6"};
  const windowTally tally = expectWindowsMatchWholeText(literals, patterns, pieces, 13, 40);
  EXPECT_GT(tally.windowed, 1000u);
  EXPECT_GT(tally.matched, 300u);
}

// Literals whose condition looks past runs of white space beside them: empty
// runs, runs of white space beyond ASCII, runs longer than the look goes,
// boundaries past the runs and the text's edges.
TEST(ScanWindows, ConditionsPastWhiteSpaceKeepTheMatchesOfTheWholeText) {
  literalPrefilter literals;
  patternRegistry registry{literals};
  const std::vector<const jsRe*> patterns = {
      &registry.mustRe(R"(\bparam\s*\()", "i"),
      &registry.mustRe(R"(\bnew\s+CGI\b)", ""),
      &registry.mustRe(R"(\(\s*abcd\s*\b-)", "i"),
      &registry.mustRe(R"(abcd\s*\b-|-\b\s*abcd)", ""),
      &registry.mustRe(R"(\bvssadmin(?:\.exe)?\s+delete\s+shadows)", "i"),
      &registry.mustRe(R"(\$\s*abcd\s*$)", ""),
  };
  const std::vector<std::string> pieces = {"param", "PARAM", "new", "CGI", "cgi", "abcd", "ABCD", "vssadmin", ".exe",
                                           "delete", "shadows", "(", "-", "$", " ", "\t", "\n", "\xc2\xa0",
                                           "\xe3\x80\x80", "\xc3\xa9", "x", "_", std::string(70, ' ')};
  const windowTally tally = expectWindowsMatchWholeText(literals, patterns, pieces, 23, 12);
  EXPECT_GT(tally.gated, 1000u);
  EXPECT_GT(tally.matched, 200u);
}

void addConditionTexts(const literalCondition& c, std::vector<std::string>& out) {
  if (c.kind == literalCondition::literal) {
    out.push_back(c.text);
    std::string upper = c.text;
    for (char& ch : upper)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    out.push_back(upper);
  }
  for (const literalCondition& kid : c.kids) addConditionTexts(kid, out);
}

// The rows of the pattern corpus on texts of their conditions' literals in
// both cases, with white space of ASCII and beyond, word bytes and the edges
// of the text around them: a search a condition skips never had a match.
TEST(ScanWindows, ConditionsKeepTheMatchesOfTheWholeText) {
  literalPrefilter literals;
  patternRegistry registry{literals};
  std::vector<const jsRe*> patterns;
  std::ifstream f(std::string(TESTDATA_DIR) + "/regex/patterns.tsv");
  for (std::string line; std::getline(f, line);)
    if (const size_t tab = line.find('\t'); tab != std::string::npos)
      patterns.push_back(&registry.mustRe(line.substr(tab + 1), line.substr(0, tab)));
  std::vector<std::string> pieces = {" ", "  ", "\t", "\n", "\v", "\r\n", "\xc2\xa0", "\xe3\x80\x80", "\xc3\xa9",
                                     "a", "_", "0", "x", "/", "\\", "-", ".", "(", "'", "\"", "=", ":", "|", ".exe",
                                     "\xe2\x84\xaa", "k"};
  for (const jsRe* re : patterns)
    if (re->condition() != nullptr) addConditionTexts(*re->condition(), pieces);
  const windowTally tally = expectWindowsMatchWholeText(literals, patterns, pieces, 17, 24);
  EXPECT_GT(tally.gated, 10000u);
  EXPECT_GT(tally.matched, 1000u);
}

}  // namespace
}  // namespace engine
