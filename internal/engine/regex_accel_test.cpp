/*
 * Checks the pattern rewrite in two ways: by its exact output text, and by what RE2 then matches.
 * A table pairs input patterns with the expected rewrite, an input repeated as its own result
 * meaning it must come back unchanged. The random test compiles each pattern before and after
 * rewriting and compares the match spans the two find in the same generated texts.
 */
#include "internal/engine/regex_accel.h"

#include <re2/re2.h>

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace engine {
namespace {

TEST(LeadingRepeatUnrolled, Table) {
  struct row {
    std::string in, want;
  } rows[] = {
      {R"((?:\*/?\d*\s+){4}(?:\*|\d+)\s+\S)", R"((?:\*/?\d*\s+)(?:\*/?\d*\s+){3}(?:\*|\d+)\s+\S)"},
      {"(?i)(?:ab|cd){2,5}?x", "(?i)(?:ab|cd)(?:ab|cd){1,4}?x"},
      {"(?:ab){1,}x", "(?:ab)(?:ab)*x"},
      {"(?:ab)+?x", "(?:ab)(?:ab)*?x"},
      {"(?:ab){3,}", "(?:ab)(?:ab){2,}"},
      {"(?:ab){1}x|y", "(?:ab)x|y"},
      {"(?:a[)\\]](?:b)c){2}", "(?:a[)\\]](?:b)c)(?:a[)\\]](?:b)c){1}"},
      // Left whole: no repetition, none required, a capture, no literal first, text not read plainly.
      {"(?:ab)x", "(?:ab)x"},
      {"(?:ab)*x", "(?:ab)*x"},
      {"(?:ab){0,3}x", "(?:ab){0,3}x"},
      {"(ab){2}", "(ab){2}"},
      {"(?:a(b)c){2}x", "(?:a(b)c){2}x"},
      {"(?:a(?P<n>b)c){2}x", "(?:a(?P<n>b)c){2}x"},
      {"(?:[a-z]b){2}", "(?:[a-z]b){2}"},
      {"(?:\\d+){2}", "(?:\\d+){2}"},
      {"(?:a\\Q)\\E){2}", "(?:a\\Q)\\E){2}"},
      {"(?:a[[:alpha:]]){2}", "(?:a[[:alpha:]]){2}"},
      {"(?:ab){2", "(?:ab){2"},
      {"(?:ab){2,03}", "(?:ab){2,03}"},    // RE2 reads no count with a leading zero
      {"(?:ab){1001}", "(?:ab){1001}"},    // nor one it refuses
      {"(?:ab", "(?:ab"},
      {"x(?:ab){2}", "x(?:ab){2}"},
  };
  for (const row& r : rows) EXPECT_EQ(withLeadingRepeatUnrolled(r.in), r.want) << r.in;
}

// Every leftmost-first match, as a global search lists them.
std::vector<std::pair<size_t, size_t>> spans(const RE2& re, const std::string& text) {
  std::vector<std::pair<size_t, size_t>> out;
  re2::StringPiece m;
  // The bound includes text.size(), so an empty match at the very end is still found.
  for (size_t pos = 0; pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const auto start = static_cast<size_t>(m.data() - text.data());
    out.emplace_back(start, start + m.size());
    // An empty match at 3 resumes at 4, since resuming at 3 would find it forever; a match over 3
    // to 5 resumes at 5.
    pos = start + m.size() + (m.empty() ? 1 : 0);
  }
  return out;
}

TEST(LeadingRepeatUnrolled, SameMatchesOnRandomTexts) {
  const std::string patterns[] = {R"((?:\*/?\d*\s+){4}(?:\*|\d+)\s+\S)", "(?i)(?:ab|a){2,3}?b", "(?:ab|a)+b",
                                  "(?:a\\s*){2,}c"};
  const std::string pieces[] = {"*", "* ", "*/2 ", "1", "23 ", " ", "\n", "a", "B", "b", "c", "x"};
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (const std::string& p : patterns) {
    const RE2 before(p), after(withLeadingRepeatUnrolled(p));
    ASSERT_TRUE(before.ok() && after.ok()) << p;
    // An unchanged pattern would make the comparison below pass trivially.
    ASSERT_NE(before.pattern(), after.pattern());
    size_t matched = 0;
    for (int round = 0; round < 20000; ++round) {
      std::string text;
      // Joins 0 to 23 pieces, so the empty text is tried too.
      for (int i = static_cast<int>(rng() % 24); i > 0; --i) text += pieces[rng() % std::size(pieces)];
      const auto want = spans(before, text);
      matched += !want.empty();
      ASSERT_EQ(spans(after, text), want) << p << " on " << text;
    }
    // Guards against agreement only on texts without a match: over 20 of the 20000 must hold one.
    EXPECT_GT(matched, 20u) << p;
  }
}

}  // namespace
}  // namespace engine
