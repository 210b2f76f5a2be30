/*
 * Tests how hitList packs positions into runs, counts and seeks within bounds, and joins two
 * lists. Tables of small cases pin exact results, and random lists cut in two are joined and
 * compared with the uncut positions.
 */
#include "internal/clamav/hit_list.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/clamav/clamav_testing.h"

namespace clamav {
namespace {

// Positions must ascend, as append requires, and fit in 32 bits.
hitList listOf(const std::vector<int64_t>& positions) {
  hitList list;
  for (int64_t pos : positions) list.append(static_cast<uint32_t>(pos));
  return list;
}

// Flattens runs to tuples, which compare with ==; the run type defines no equality.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> runsOf(const hitList& list) {
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> out;
  for (const hitList::run& r : list.runs()) out.emplace_back(r.first, r.stride, r.count);
  return out;
}

// Packing is greedy: in 0, 5, 6, 7, 8 the 5 already belongs to the run of 0, so 6 opens the next
// one. The position 4000000000 lies above the signed 32-bit range.
TEST(HitList, PositionsAtOneStrideAreOneRun) {
  struct Case {
    std::vector<int64_t> positions;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> runs;
  } cases[] = {
      {{}, {}},
      {{5}, {{5, 0, 1}}},
      {{0, 16, 32, 48}, {{0, 16, 4}}},
      {{0, 1, 2, 3, 8, 9, 10, 11}, {{0, 1, 4}, {8, 1, 4}}},
      {{0, 5, 6, 7, 8}, {{0, 5, 2}, {6, 1, 3}}},
      {{7, 9, 4000000000}, {{7, 2, 2}, {4000000000, 0, 1}}},
  };
  for (const Case& c : cases) {
    hitList list = listOf(c.positions);
    EXPECT_EQ(runsOf(list), c.runs);
    EXPECT_EQ(testing::positionsOf(list), c.positions);
    EXPECT_EQ(list.size(), c.positions.size());
  }
}

TEST(HitList, CountsAndSeeksWithinBounds) {
  // Packs into the runs 3 10, 20 30 40, 41 42 and 100, so bounds such as 4..39 begin and end
  // inside runs.
  const hitList list = listOf({3, 10, 20, 30, 40, 41, 42, 100});
  struct Case {
    int64_t lo, hi;
    uint64_t count;
    int64_t seek;  // the first position from lo to hi
  } cases[] = {
      {0, 200, 8, 3},  {4, 39, 3, 10}, {11, 19, 0, -1}, {40, 40, 1, 40},
      {41, 99, 2, 41}, {101, 500, 0, -1}, {-5, 3, 1, 3}, {21, 30, 1, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.countIn(c.lo, c.hi), c.count) << c.lo << ".." << c.hi;
    EXPECT_EQ(hitCursor(list, c.lo, c.hi).seek(c.lo), c.seek) << c.lo << ".." << c.hi;
    // A target below the bounds reads from the lower bound.
    EXPECT_EQ(hitCursor(list, c.lo, c.hi).seek(c.lo - 1000), c.seek) << c.lo << ".." << c.hi;
  }
  // One cursor serves all targets, which may repeat a position (4 and 10 both find 10) or pass
  // several runs, but must not decrease.
  hitCursor cursor(list, 0, 200);
  std::vector<int64_t> seen;
  for (int64_t target : {0, 4, 10, 11, 35, 41, 43, 101}) seen.push_back(cursor.seek(target));
  EXPECT_EQ(seen, (std::vector<int64_t>{3, 10, 10, 20, 40, 41, 100, -1}));
}

// Two halves of a pass joined: the same positions as one list, and a stride
// that crosses the join stays one run.
TEST(HitList, JoinedHalvesHoldEveryPosition) {
  hitList lower = listOf({0, 16, 32}), upper = listOf({48, 64, 80});
  // 48 continues the stride of 16, so the join adds no run.
  EXPECT_EQ(lower.append(upper), 0u);
  EXPECT_EQ(runsOf(lower), (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0, 16, 6}}));
  // The fixed seed gives the same rounds each time.
  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    std::vector<int64_t> all;
    // Gaps are at least 1, which keeps positions ascending and distinct. Every third round draws
    // gaps of 1 or 2 only, so longer runs meet the cut more often.
    for (int64_t pos = rng() % 5; all.size() < 40; pos += 1 + rng() % (round % 3 == 0 ? 2 : 9)) all.push_back(pos);
    // The cut may fall at 0 or at 40, so either side can be empty.
    const size_t split = rng() % (all.size() + 1);
    hitList first = listOf({all.begin(), all.begin() + split});
    const hitList second = listOf({all.begin() + split, all.end()});
    const size_t before = first.runs().size();
    const size_t added = first.append(second);
    EXPECT_EQ(first.runs().size(), before + added);
    // A join may merge runs at the seam but must not split those of the second list into more.
    EXPECT_LE(added, second.runs().size());
    EXPECT_EQ(testing::positionsOf(first), all);
    EXPECT_EQ(first.size(), all.size());
  }
}

}  // namespace
}  // namespace clamav
