// Patterns that share segments are decided together, each as it would be
// alone: one stage's counts against a search of each pattern by itself.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

// Random logical signatures of one sub-signature each, drawn from a few
// segments so that many share what they begin or end with, over gaps of
// every kind, offset windows and both case rules; and a text of those
// segments, so that they occur often and at irregular places.
struct sharedDraw {
  std::string ldb;
  std::string data;
};
sharedDraw drawShared(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](auto n) { return static_cast<decltype(n)>(rng() % n); };
  const std::string alphabet = "abAB\x01";
  auto bytes = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[pick(alphabet.size())];
    return out;
  };
  std::vector<std::string> pool;
  for (int i = 0; i < 5; ++i) pool.push_back(bytes(2 + pick(3u)));
  auto segment = [&] {
    std::string hexed = testing::hex(pick(4u) ? pool[pick(pool.size())] : bytes(2 + pick(2u)));
    // A third byte that is not a literal: a skip, a choice, a nibble or a refused choice.
    if (hexed.size() >= 6) {
      const std::string alt = "(" + testing::hex(bytes(1)) + "|" + testing::hex(bytes(1)) + ")";
      const std::string forms[] = {hexed.substr(4, 2), "??", alt, hexed.substr(4, 1) + "?", "!" + alt};
      hexed.replace(4, 2, forms[pick(5u)]);
    }
    return hexed;
  };
  auto gap = [&] {
    const unsigned least = pick(5u), most = least + 1 + pick(8u);
    const std::string forms[] = {"*", "{" + std::to_string(least + 1) + "}", "{-" + std::to_string(most) + "}",
                                 "{" + std::to_string(least) + "-}",
                                 "{" + std::to_string(least) + "-" + std::to_string(most) + "}"};
    return forms[pick(5u)];
  };
  const std::string offsets[] = {"", "", "", "0:", "3:", "EOF-30:", "2,40:", "EOF-60,40:"};
  sharedDraw draw;
  const int signatures = 10 + static_cast<int>(pick(30u));
  for (int i = 0; i < signatures; ++i) {
    std::string body = segment();
    for (unsigned k = 1 + pick(3u); k > 0; --k) body += gap() + segment();
    draw.ldb += "L" + std::to_string(i) + ";Target:0;0;" + offsets[pick(std::size(offsets))] + body +
                (pick(6u) ? "" : "::i") + "\n";
  }
  const size_t length = std::vector<size_t>{60, 300, 2000}[pick(3u)];
  while (draw.data.size() < length) draw.data += pick(2u) ? pool[pick(pool.size())] : bytes(1 + pick(3u));
  return draw;
}

TEST(Chains, SharedSegmentsCountAsEachPatternAlone) {
  int decided = 0;
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    const sharedDraw draw = drawShared(seed);
    auto db = testing::buildFrom({{"a.ldb", draw.ldb}});
    scanState together = testing::searchedState(*db, draw.data);
    const stageOutcome all = together.decideAll();
    for (uint32_t p = 0; p < db->patterns.size(); ++p) {
      const pattern& pat = db->patterns[p];
      if (pat.nseg < 2) continue;
      const auto key = static_cast<uint64_t>(pat.owner) << 16 | pat.sub;
      const int64_t shared = all.counts.contains(key) ? all.counts.at(key) : 0;
      scanState alone = testing::searchedState(*db, draw.data);
      ASSERT_EQ(shared, alone.count(p, false)) << "seed " << seed << ", pattern " << p << "\n" << draw.ldb;
      decided += shared > 0;
    }
  }
  EXPECT_GT(decided, 300);  // most draws hold patterns that occur
}

}  // namespace
}  // namespace clamav
