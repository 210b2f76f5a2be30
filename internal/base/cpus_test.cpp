#include "internal/base/cpus.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// The count follows the affinity mask, as taskset or a container sets it.
TEST(AvailableCPUs, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(AvailableCPUs(), CPU_COUNT(&saved));

  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int narrowed = AvailableCPUs();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1);
}

}  // namespace
}  // namespace base
