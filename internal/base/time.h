// Points in time with nanoseconds and a zone offset, reaching back to year 1
// (the zero value is 0001-01-01T00:00:00Z), written and read as RFC 3339.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

struct CivilTime {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanosecond;
};

class Time {
 public:
  Time() = default;

  static Time Now();
  static Time Unix(int64_t seconds, int64_t nanoseconds = 0);
  static Time FromCivil(const CivilTime& civil, int offsetSeconds = 0);

  int64_t UnixSeconds() const;
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC of the zone this time is shown in.
  int OffsetSeconds() const { return offset_; }
  // The wall-clock fields in this time's zone.
  CivilTime Civil() const;

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  Time UTC() const { return In(0); }
  Time Local() const;
  Time In(int offsetSeconds) const;

  Time Add(Duration d) const;
  // Clamped to Duration::min() or Duration::max() when the difference does not fit.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zone.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // RFC 3339 with as many fraction digits as needed, "Z" for a zero offset.
  std::string Format() const;
  static Result<Time> Parse(std::string_view text);

  // Same instant and same zone offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The current wall-clock time in UTC, from a source tests may replace.
// SetForTesting is not safe while another thread calls Now().
class ReplaceableClock {
 public:
  Time Now() const { return (override_ ? override_() : Time::Now()).UTC(); }
  // An empty function brings back the real clock.
  void SetForTesting(std::function<Time()> clock) { override_ = std::move(clock); }

 private:
  std::function<Time()> override_;
};

}  // namespace base
