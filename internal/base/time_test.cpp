#include "internal/base/time.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"

namespace base {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.UnixSeconds(), -62135596800);
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, RoundTripsTexts) {
  for (const char* text : {"2024-02-29T23:59:59Z", "1970-01-01T00:00:00.5Z", "2023-05-06T07:08:09.000000123Z",
                           "2023-05-06T07:08:09.12-03:30", "9999-12-31T23:59:59.999999999+14:00",
                           "1600-03-01T12:00:00+00:01"}) {
    auto t = Time::Parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->Format(), text);
  }
  // Trailing zeros of the fraction and a zero offset are not kept.
  EXPECT_EQ(Time::Parse("2020-01-01T00:00:00.120000+00:00")->Format(), "2020-01-01T00:00:00.12Z");
  // Years of five digits or before year 0 keep every digit and the sign.
  EXPECT_EQ(Time::FromCivil({.year = 10000, .month = 1, .day = 2, .hour = 3, .minute = 4, .second = 5, .nanosecond = 100}).Format(),
            "10000-01-02T03:04:05.0000001Z");
  EXPECT_EQ(Time::FromCivil({.year = -5, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59, .nanosecond = 0}).Format(),
            "-005-12-31T23:59:59Z");
}

TEST(Time, RefusesInvalidTexts) {
  for (const char* text : {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z",
                           "2024-01-01T24:00:00Z", "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00.Z",
                           "2024-01-01T00:00:00+2400", "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(Time::Parse(text)) << text;
  }
}

// GNU date is the oracle for instants and zone offsets.
TEST(Time, AgreesWithGnuDate) {
  for (const char* text : {"2024-02-29T23:59:59.25+05:45", "1999-12-31T23:59:59-08:00", "2038-01-19T03:14:08Z",
                           "1901-12-13T20:45:52Z", "0001-01-01T00:00:00Z"}) {
    auto date = base::testing::RunTool({"date", "-u", "-d", text, "+%s"});
    ASSERT_THAT(date.status, base::testing::IsOk()) << text << ": " << date.err;
    const long long secs = std::stoll(date.out);
    auto t = Time::Parse(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->UnixSeconds(), secs) << text;
  }
}

TEST(Time, ArithmeticKeepsNanoseconds) {
  Time t = Time::Unix(10, 999999999);
  Time later = t.Add(Duration(2));
  EXPECT_EQ(later.UnixSeconds(), 11);
  EXPECT_EQ(later.Nanosecond(), 1);
  EXPECT_EQ(later.Sub(t), Duration(2));
  EXPECT_TRUE(t.Before(later));
  EXPECT_TRUE(t.In(3600).Equal(t));
  EXPECT_NE(t.In(3600), t);
  EXPECT_EQ(Time::Unix(-1, 0).UTC().Format(), "1969-12-31T23:59:59Z");
}

// A zero (never set) time compared with now must not wrap into a small or
// reversed difference: Go clamps it, and so do we.
TEST(Time, FarApartDifferencesClamp) {
  Time zero;
  Time now = *Time::Parse("2024-05-01T10:00:00Z");
  EXPECT_EQ(now.Sub(zero), Duration::max());
  EXPECT_EQ(zero.Sub(now), Duration::min());
  Time far = now.Add(Duration::max());
  EXPECT_EQ(far.UnixSeconds(), now.UnixSeconds() + 9223372036);
  EXPECT_EQ(far.Nanosecond(), 854775807);
  EXPECT_EQ(far.Sub(now), Duration::max());
  EXPECT_EQ(now.Add(Duration::min()).Sub(now), Duration::min());
}

}  // namespace
}  // namespace base
