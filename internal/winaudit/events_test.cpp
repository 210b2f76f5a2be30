/*
 * Calls the three stub readers directly and checks what a caller relies on after a failure: no
 * records, an unchanged cursor and the fixed message.
 */
#include "internal/winaudit/events.h"

#include <gtest/gtest.h>

namespace winaudit {
namespace {

TEST(Stubs, OnlyOnWindowsAndCursorKept) {
  auto logons = Read(41);
  EXPECT_TRUE(logons.Records.empty());
  EXPECT_EQ(logons.Cursor, 41u);
  ASSERT_FALSE(logons.Err);
  EXPECT_EQ(logons.Err.error().message(), "solo en Windows");

  // The largest cursor shows that the value is not advanced: adding one would wrap it to 0.
  auto events = ReadIDS(UINT64_MAX);
  EXPECT_TRUE(events.Records.empty());
  EXPECT_EQ(events.Cursor, UINT64_MAX);
  ASSERT_FALSE(events.Err);
  EXPECT_EQ(events.Err.error().message(), "solo en Windows");

  auto latest = LatestIDS();
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().message(), "solo en Windows");
  // Each call makes a new error rather than sharing one sentinel.
  EXPECT_FALSE(latest.error().Is(events.Err.error()));
}

}  // namespace
}  // namespace winaudit
