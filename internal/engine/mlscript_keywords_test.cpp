#include "internal/engine/mlscript_keywords.h"

#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/unicode.h"
#include "internal/engine/regex_oracle_testing.h"

namespace engine {
namespace {

// Successive leftmost, non-overlapping matches of each family's expression, as the model once counted them.
std::array<uint64_t, kMLKeywordFamilies> byExpressions(std::string_view text, size_t cap) {
  std::array<uint64_t, kMLKeywordFamilies> counts{};
  for (size_t f = 0; f < kMLKeywordFamilies; ++f)
    counts[f] = testing::wholeTextMatches(RE2(testing::kKeywordExpressions[f]), text, cap).size();
  return counts;
}

void expectAgree(std::string_view text, size_t cap = 1000) {
  EXPECT_EQ(mlCountKeywords(text, cap), byExpressions(text, cap)) << ::testing::PrintToString(std::string(text));
}

TEST(MLKeywords, NamesInFeatureOrder) {
  EXPECT_EQ(mlKeywordFamilyNames(), (std::array<std::string_view, kMLKeywordFamilies>{
                                        "eval", "activex", "shell", "charcode", "strops", "network", "fileops", "sleep"}));
}

TEST(MLKeywords, EdgeCases) {
  const std::string cases[] = {
      "",
      "eval",
      "EVAL(x) Eval eVaL evalx xeval _eval eval_ eval1 1eval",
      "executeglobal execute executeGlobalx iex IEX(1) iexx",
      "invoke-expression Invoke-Expressionx invoke-expression-",
      "wscript.shell.application shell.applicationx shellexecutex WScript.ShellX",
      "x.run x.runner .run (.run) a.exec a.execute a.exec_",
      "start-processing start-process-x",
      "chr chrw chrwx chrome asc ascw ascii ascwx fromcharcodeat charcodeat",
      "x[char] [char] a[char]b [CHAR](72)",
      "substring substr substrx strreverse reverse reversed mid midway left right",
      "serverxmlhttp xmlhttp msxml2 msxml2x msxml23 adodb.stream adodb.streams",
      "scripting.filesystemobject createtextfile copyfile deletefile writeline writelines",
      "wscript.sleep wscript.sleepy start-sleep settimeout setTimeout(f)",
      // Non-ASCII bytes are no word characters, valid or not.
      "éeval évalé eval\xff\xfe" "eval \xe2\x82" "iex\xc3",
      "\xE2\x80\x8B" "eval" "\xE2\x80\x8B",
      // RE2 folds U+017F to s and U+212A to k.
      "\xC5\xBF" "ubstr x\xC5\xBF" "plit invo\xE2\x84\xAA" "e-expression a\xC5\xBF" "c",
      "wscript.\xC5\xBF" "leep \xE2\x84\xAA" "eval",
  };
  for (const std::string& text : cases) expectAgree(text);
}

TEST(MLKeywords, StopsAtTheCap) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "eval(chr(1)) ";
  EXPECT_EQ(mlCountKeywords(text, 7)[0], 7u);
  expectAgree(text, 7);
  expectAgree(text + "\xC5\xBF", 7);
}

// The trie reads only ASCII letters as letters; the expressions are left to
// count any text that holds a character RE2 would fold to an ASCII letter.
TEST(MLKeywords, OnlyLongSAndKelvinFoldToASCIILetters) {
  const RE2 letter("(?i)[a-z]");
  std::vector<char32_t> folding;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    base::AppendUTF8(s, c);
    if (RE2::FullMatch(s, letter)) folding.push_back(c);
  }
  EXPECT_EQ(folding, (std::vector<char32_t>{0x17F, 0x212A}));
}

TEST(MLKeywords, AgreeWithTheExpressionsOnRandomText) {
  std::vector<std::string> fragments = {" ", ".", "-", "_", "[", "]", "(", "\n", "1", "x", "X", "é", "\xff",
                                        "\xC5", "\xBF", "\xE2\x84", "\xAA", "\xE2\x80\xA8", "ch", "ar", "exec",
                                        "ute", "global", "shell", "s", "k", "w"};
  for (const std::string& expression : testing::kKeywordExpressions)
    for (std::string_view word : {"eval", "execute", "executeglobal", "invoke-expression", "iex", "activexobject",
                                  "createobject", "getobject", "new-object", "wscript.shell", "shell.application",
                                  "shellexecute", ".run", ".exec", "start-process", "chr", "chrw", "asc", "ascw",
                                  "fromcharcode", "charcodeat", "[char]", "mid", "left", "right", "replace", "split",
                                  "join", "strreverse", "substring", "substr", "reverse", "xmlhttp", "serverxmlhttp",
                                  "winhttp", "downloadstring", "downloadfile", "invoke-webrequest", "adodb.stream",
                                  "msxml2", "scripting.filesystemobject", "savetofile", "createtextfile", "copyfile",
                                  "deletefile", "writeline", "wscript.sleep", "start-sleep", "settimeout"})
      if (expression.find(std::string(word).substr(word.starts_with('.') ? 1 : 0, 3)) != std::string::npos)
        fragments.emplace_back(word);
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 24);
    for (int i = 0; i < length; ++i) {
      std::string piece = fragments[rng() % fragments.size()];
      if (rng() % 3 == 0)
        for (char& c : piece)
          if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 32);
      text += piece;
    }
    expectAgree(text, 1 + rng() % 6);
  }
}

}  // namespace
}  // namespace engine
