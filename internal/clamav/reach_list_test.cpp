#include "internal/clamav/reach_list.h"

#include <gtest/gtest.h>

namespace clamav {
namespace {

// Adds spans in order, dropping below each probe first, as the walk does;
// returns which probes the list held and how many spans it holds at the end.
struct reachStep {
  int64_t lo, hi;  // a span to add, or, with hi < lo, a probe at lo
};
std::pair<std::vector<bool>, size_t> walkReach(const std::vector<reachStep>& steps) {
  reachList list;
  std::vector<bool> held;
  for (const reachStep& s : steps) {
    if (s.hi >= s.lo) {
      list.add(s.lo, s.hi);
      continue;
    }
    list.dropBelow(s.lo);
    held.push_back(list.meets(s.lo, s.lo));
  }
  return {held, list.size()};
}

TEST(ReachList, SpansJoinWhereTheyMeetAndGoOncePassed) {
  struct Case {
    const char* name;
    std::vector<reachStep> steps;
    std::vector<bool> held;
    size_t left;
  } cases[] = {
      {"empty", {{5, 4}}, {false}, 0},
      {"inside and at both ends", {{10, 12}, {10, 9}, {12, 11}, {13, 12}}, {true, true, false}, 0},
      {"touching spans join", {{10, 12}, {13, 15}, {14, 13}}, {true}, 1},
      {"overlapping spans join", {{10, 20}, {15, 18}, {19, 18}, {21, 20}}, {true, false}, 0},
      {"a gap keeps two", {{10, 12}, {14, 16}, {13, 12}, {14, 13}}, {false, true}, 1},
      {"passed spans go", {{1, 2}, {4, 5}, {7, 8}, {10, 11}, {7, 6}}, {true}, 2},
      {"open end", {{100, INT64_MAX / 4}, {1000000000, 999999999}}, {true}, 1},
  };
  for (const Case& c : cases) {
    auto [held, left] = walkReach(c.steps);
    EXPECT_EQ(held, c.held) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
  }
}

// Segments of several gaps ask one list, each whether a span meets its own
// range, which may lie past spans not yet dropped.
TEST(ReachList, MeetsAnyRangeOfTheSpansKept) {
  reachList list;
  for (int64_t lo : {10, 20, 30}) list.add(lo, lo + 2);
  struct Probe {
    int64_t lo, hi;
    bool met;
  } probes[] = {{9, 9, false},   {10, 10, true},  {12, 12, true}, {13, 19, false}, {13, 20, true},
                {5, 40, true},   {23, 29, false}, {22, 23, true}, {32, 32, true},  {33, 90, false}};
  for (const Probe& p : probes) EXPECT_EQ(list.meets(p.lo, p.hi), p.met) << p.lo << "-" << p.hi;
  list.dropBelow(13);
  EXPECT_FALSE(list.meets(11, 11));
  EXPECT_TRUE(list.meets(11, 20));
}

// A list fed and drained for long holds only the spans not yet passed.
TEST(ReachList, HoldsOnlyWhatIsAhead) {
  reachList list;
  size_t added = 0, dropped = 0;
  for (int64_t q = 0; q < 100000; q += 3) {
    added += list.add(q + 10, q + 11);
    dropped += list.dropBelow(q);
    EXPECT_LE(list.size(), 5u) << q;
  }
  EXPECT_EQ(added - dropped, list.size());
  const size_t left = list.size();
  EXPECT_EQ(list.dropBelow(INT64_MAX), left);
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace clamav
