#include "internal/engine/lowercase_runs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/engine/script_indicators.h"
#include "internal/engine/text_scan.h"

namespace engine {
namespace {

// Maximal runs of at least length lowercase letters, counted one byte at a time.
size_t naiveRuns(std::string_view text, size_t length) {
  size_t runs = 0, run = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] >= 'a' && text[i] <= 'z') {
      ++run;
      continue;
    }
    if (run >= length) ++runs;
    run = 0;
  }
  return runs;
}

// Mostly lowercase letters, so that long runs are common, broken by the
// characters that end an identifier or a word.
std::string randomText(std::mt19937& rng, size_t size, int letterPercent = 93) {
  static const std::string breaks[] = {" ", "\n", "_", "A", "Z", "7", "{", "\xC3\xA9", "`", "\x7F"};
  std::uniform_int_distribution<int> pick(0, 99), letter(0, 25);
  std::uniform_int_distribution<size_t> brk(0, std::size(breaks) - 1);
  std::string s;
  while (s.size() < size) {
    if (pick(rng) < letterPercent) {
      s.push_back(static_cast<char>('a' + letter(rng)));
    } else {
      s += breaks[brk(rng)];
    }
  }
  return s;
}

TEST(LowercaseRuns, FixedCases) {
  const std::string run21(21, 'q'), run20(20, 'q');
  struct {
    std::string text;
    size_t length, count;
    bool want;
  } cases[] = {
      {"", 21, 1, false},
      {"", 21, 0, true},
      {run21, 21, 1, true},
      {run20, 21, 1, false},
      {run20 + "`" + run20, 21, 1, false},
      {run20 + "Q" + run21, 21, 1, true},
      {"x" + run21 + "x", 21, 1, true},
      {run21 + " " + run21, 21, 2, true},
      {run21 + run21, 21, 2, false},  // one run, however long
      {run21 + "{" + run20 + "\n" + run21, 21, 3, false},
      {"ab", 1, 1, true},
      {"aB", 2, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasLowercaseRuns(c.text, c.length, c.count), c.want) << c.text << " " << c.length << " " << c.count;
}

// Texts are read 64 bytes at a time: runs of every length up to several
// words, starting and ending anywhere in a word, at the text's end too, and
// lengths beyond a word.
TEST(LowercaseRuns, CountsAsANaiveWalkOnRandomTexts) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> sizes(0, 600), lengths(1, 30), longLengths(1, 140);
  for (int round = 0; round < 4000; ++round) {
    const bool longRuns = round % 2 == 1;
    const std::string text = randomText(rng, sizes(rng), longRuns ? 99 : 93);
    const size_t length = longRuns ? longLengths(rng) : lengths(rng);
    const size_t runs = naiveRuns(text, length);
    ASSERT_TRUE(hasLowercaseRuns(text, length, runs)) << text << " " << length;
    ASSERT_FALSE(hasLowercaseRuns(text, length, runs + 1)) << text << " " << length;
  }
}

// The shortcut stands in for the long-identifiers regex only because no text
// gives it more matches than it has runs of 21 lowercase letters.
TEST(LowercaseRuns, NeverFewerRunsThanLongIdentifierMatches) {
  const jsRe* re = nullptr;
  for (const indicator& row : builtinScriptIndicators())
    if (row.id == "long-identifiers") re = row.re;
  ASSERT_NE(re, nullptr);
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> sizes(0, 3000);
  size_t matched = 0;
  for (int round = 0; round < 500; ++round) {
    const std::string text = randomText(rng, sizes(rng));
    const size_t found = newScan(text).findAll(*re, -1).size();
    matched += found;
    ASSERT_LE(found, naiveRuns(text, 21)) << text;
  }
  EXPECT_GT(matched, 100u);  // the texts do exercise the regex
}

}  // namespace
}  // namespace engine
