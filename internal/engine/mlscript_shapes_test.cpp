#include "internal/engine/mlscript_shapes.h"

#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

// The expressions the matchers stand for, run by RE2 the way the script model
// once ran them: successive leftmost matches from the end of the last one.
std::vector<std::string> re2Matches(const std::string& pattern, std::string_view text, size_t cap) {
  const RE2 re(pattern);
  EXPECT_TRUE(re.ok()) << pattern;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece m;
  std::vector<std::string> out;
  for (size_t pos = 0; out.size() < cap && pos <= text.size() &&
                       re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    out.emplace_back(m.data(), m.size());
    const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

const char* kDoubleQuoted = R"("(?:[^"\\\n]|\\.)*")";
const char* kSingleQuoted = R"('(?:[^'\\\n]|\\.)*')";
const char* kConcat = R"(["']\s*[+&]\s*["']|["']\s*[+&]\s*[A-Za-z_]|[A-Za-z_)\]]\s*[+&]\s*["'])";
const char* kCall = R"([A-Za-z_][A-Za-z0-9_.]*\s*\()";

void expectShapesAgree(std::string_view text, size_t cap) {
  for (auto [quote, pattern] : {std::pair{'"', kDoubleQuoted}, std::pair{'\'', kSingleQuoted}}) {
    std::vector<size_t> lengths;
    const size_t n = eachQuoted(text, quote, cap, [&](size_t length) { lengths.push_back(length); });
    std::vector<size_t> want;
    for (const std::string& m : re2Matches(pattern, text, cap)) want.push_back(m.size());
    EXPECT_EQ(n, want.size()) << ::testing::PrintToString(std::string(text));
    EXPECT_EQ(lengths, want) << ::testing::PrintToString(std::string(text));
  }
  EXPECT_EQ(countConcats(text, cap), re2Matches(kConcat, text, cap).size()) << ::testing::PrintToString(std::string(text));
  EXPECT_EQ(countCalls(text, cap), re2Matches(kCall, text, cap).size()) << ::testing::PrintToString(std::string(text));
}

TEST(MLScriptShapes, Cases) {
  const std::string cases[] = {
      "",
      R"(var s = "a\"b" + 'c' & x; f (1); obj.call.x  ( 2 ))",
      "\"unterminated\n\"ok\"",
      "\"escaped line end \\\n still\"",
      "'\\é' \"é\\\"\"",
      "a\v+'x' a\f+\r'x' ]+\"y\" )&'z' 'q'+_w 'q' + 9",
      "x.y.z\n\t(  _1 ( 9a( .b(",
      "\"\\",
      "''''+''\"\"",
  };
  for (const std::string& text : cases) expectShapesAgree(text, 1000);
  expectShapesAgree(R"(f(1) g(2) h(3) "a" "b" "c" 'x'+'y' 'x'+'y')", 2);
}

// Random texts over the characters the expressions care about.
TEST(MLScriptShapes, AgreeWithTheExpressionsOnRandomText) {
  const std::vector<std::string> alphabet = {"\"", "'",  "\\", "\n", " ", "\t", "\v", "\f", "\r", "+", "&", "(",
                                             ")",  "]",  "[",  "a",  "Z", "_",  "0",  ".",  "é", "€", "x(", "'+"};
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 40);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    expectShapesAgree(text, 1 + rng() % 8);
  }
}

// Calls are found from their brackets backwards; long runs of spaces and
// names and bytes of any kind around them must not change the count.
TEST(MLScriptShapes, CallsAgreeWithTheExpressionOnAnyBytes) {
  const std::vector<std::string> alphabet = {"(", "((", " ", "\t\n", "\v", "a", "Z_", "9", ".", "x.y",
                                             "é", "Ā", "€", "😀", "\xff", "\xc3", "\x80", "     ", "abc9", ")"};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    const size_t cap = 1 + rng() % 12;
    EXPECT_EQ(countCalls(text, cap), re2Matches(kCall, text, cap).size()) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace engine
