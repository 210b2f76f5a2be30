/*
 * Pins the severity ranks, the category list and the five patterns, with near misses beside texts
 * that pass.
 */
#include "internal/protocol/vocabulary.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

// A word outside the list ranks with "info": "HIGH" gives 0, not 3, because case counts.
TEST(Vocabulary, SeverityRanks) {
  EXPECT_EQ(SeverityRank("info"), 0);
  EXPECT_EQ(SeverityRank("low"), 1);
  EXPECT_EQ(SeverityRank("medium"), 2);
  EXPECT_EQ(SeverityRank("high"), 3);
  EXPECT_EQ(SeverityRank("critical"), 4);
  EXPECT_EQ(SeverityRank("HIGH"), 0);
  EXPECT_EQ(SeverityRank(""), 0);
}

TEST(Vocabulary, WebCategories) {
  EXPECT_TRUE(IsWebCategory("c2"));
  EXPECT_TRUE(IsWebCategory("custom"));
  EXPECT_FALSE(IsWebCategory("Ads"));
  EXPECT_EQ(kWebCategories.size(), 10u);
}

// Each row names the function it runs, so the five patterns share one loop. The ten digits of
// "4294967295" pass and the eleven of "12345678901" do not; "501\n" shows that $ does not match
// before a final newline.
TEST(Vocabulary, FixedPatterns) {
  struct Case {
    bool (*test)(std::string_view);
    const char* text;
    bool want;
  } cases[] = {
      {MatchesAppPath, "/Applications/My App (2).app/Contents/MacOS/x+y", true},
      {MatchesAppPath, "C:\\Program Files\\x.exe", true},
      {MatchesAppPath, "/bin/sh;rm", false},
      {MatchesAppPath, "/bin/\nsh", false},
      {MatchesAppPath, "", false},
      {MatchesWindowsDrive, "C:\\x", true},
      {MatchesWindowsDrive, "c:/x", true},
      {MatchesWindowsDrive, "1:/x", false},
      {MatchesWindowsDrive, "C:x", false},
      {MatchesServiceUnit, "ssh@1.service", true},
      {MatchesServiceUnit, "ssh.socket", false},
      {MatchesServiceUnit, "a b.service", false},
      {MatchesUserID, "0", true},
      {MatchesUserID, "501", true},
      {MatchesUserID, "4294967295", true},
      {MatchesUserID, "12345678901", false},
      {MatchesUserID, "0501", false},
      {MatchesUserID, "501\n", false},
      {MatchesDomain, "example.com", true},
      {MatchesDomain, "*.ads.example.co", true},
      {MatchesDomain, "Example.com", false},
      {MatchesDomain, "localhost", false},
      {MatchesDomain, "-a.com", false},
      {MatchesDomain, "a.c", false},
      {MatchesDomain, "*.*.a.com", false},
  };
  // The loop has one check for all rows, so the text is printed on failure to tell which row it
  // was.
  for (const auto& c : cases) EXPECT_EQ(c.test(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace protocol
