/*
 * Turns calendar dates, Unix times and RFC 3339 text into one form, whole seconds counted from
 * year 1 plus nanoseconds, and back again. Unix() is where both parts are set, and FromCivil, Add
 * and Now build on it; Parse checks the text and then goes through FromCivil, while Format reads
 * its fields from Civil. The zone offset is stored beside the instant and only shifts the fields
 * shown, so changing it never moves the instant.
 */
#include "internal/base/time.h"

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "internal/base/excerpt.h"

namespace base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01, both UTC.
constexpr int64_t kUnixToInternal = 62135596800;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day comes last and month lengths follow one formula.
  // 1970-01-01 becomes year 1969, day 306: era 4 and day 135080 within it give 584388 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil: it splits the days into 400-year eras of 146097 days, then finds
// the March-based year, month (0 is March) and day.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds down where plain division rounds towards zero: -1 by 86400 gives -1, not 0. Times before
// 1970 depend on this.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; Parse checks the month first.
int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return Unix(0, ns).Local();
}

Time Time::Unix(int64_t seconds, int64_t nanoseconds) {
  // Carries whole seconds out of the nanoseconds, leaving 0 to 999999999, which Before and Equal
  // rely on. Unix(0, -1) becomes second -1 with 999999999 ns. The seconds must be adjusted first,
  // while nanoseconds still has its old value.
  seconds += FloorDiv(nanoseconds, 1000000000);
  nanoseconds -= FloorDiv(nanoseconds, 1000000000) * 1000000000;
  Time t;
  t.sec_ = seconds + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nanoseconds);
  return t;
}

Time Time::FromCivil(const CivilTime& c, int offsetSeconds) {
  int64_t days = DaysFromCivil(c.year, c.month, c.day);
  int64_t local = days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second;
  // Local time runs ahead of UTC by the offset, so 12:00 at +3600 is stored as 11:00 UTC.
  Time t = Unix(local - offsetSeconds, c.nanosecond);
  t.offset_ = offsetSeconds;
  return t;
}

int64_t Time::UnixSeconds() const { return sec_ - kUnixToInternal; }
int64_t Time::UnixMilli() const { return UnixSeconds() * 1000 + nsec_ / 1000000; }
// Outside the years 1678 to 2262 the value wraps as Go's does (it has no meaning there).
int64_t Time::UnixNano() const {
  // Unsigned arithmetic, because overflow of a signed integer is undefined.
  return static_cast<int64_t>(static_cast<uint64_t>(UnixSeconds()) * 1000000000u + static_cast<uint64_t>(nsec_));
}

CivilTime Time::Civil() const {
  int64_t local = UnixSeconds() + offset_;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  // Between 0 and 86399 even before 1970: local second -1 is day -1, remainder 86399, shown as
  // 23:59:59.
  int64_t rem = local - days * kSecondsPerDay;
  CivilTime c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time Time::In(int offsetSeconds) const {
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::Local() const {
  time_t secs = static_cast<time_t>(UnixSeconds());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return UTC();
  // The offset is the one in force at this instant, so summer time is taken into account.
  return In(static_cast<int>(tm.tm_gmtoff));
}

Time Time::Add(Duration d) const {
  // Seconds and nanoseconds apart, so that the sum of the nanoseconds cannot overflow.
  Time t = Unix(UnixSeconds() + d.count() / 1000000000, static_cast<int64_t>(nsec_) + d.count() % 1000000000);
  // Unix() returns a time with offset 0, so the zone is put back.
  t.offset_ = offset_;
  return t;
}

// Like Go, a difference that a Duration cannot hold (about 292 years) is
// clamped to the largest or smallest Duration instead of wrapping.
Duration Time::Sub(const Time& other) const {
  int64_t ns;
  // ns holds the difference first in seconds, then in nanoseconds; the first step that overflows
  // ends the chain, and Before picks the end to clamp to.
  if (__builtin_sub_overflow(sec_, other.sec_, &ns) || __builtin_mul_overflow(ns, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_} - other.nsec_, &ns))
    return Before(other) ? Duration::min() : Duration::max();
  return Duration(ns);
}

namespace {

// value in exactly width decimal digits; value is below 10^width.
void appendDigits(std::string& out, int64_t value, int width) {
  // Room for a width of up to 20; digits are filled from the right, with leading zeros.
  char digits[20];
  for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<size_t>(width));
}

}  // namespace

std::string Time::Format() const {
  CivilTime c = Civil();
  std::string out;
  // The longest text with a four-digit year: nine fraction digits and a numeric offset.
  out.reserve(35);
  if (c.year >= 0 && c.year <= 9999) {
    appendDigits(out, c.year, 4);
  } else {
    out = fmt::format("{:04d}", c.year);
  }
  for (auto [separator, value] : {std::pair{'-', c.month}, {'-', c.day}, {'T', c.hour}, {':', c.minute}, {':', c.second}}) {
    out += separator;
    appendDigits(out, value, 2);
  }
  // Zero must stay out of the loop below, which would never end on it. 1000 ns leaves fraction 1
  // and width 6, written .000001.
  if (c.nanosecond != 0) {
    int width = 9;
    int64_t fraction = c.nanosecond;
    for (; fraction % 10 == 0; fraction /= 10) --width;  // trailing zeros dropped
    out += '.';
    appendDigits(out, fraction, width);
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail("hora RFC 3339 inválida: \"" + Excerpt(s) + "\""); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // 20 is the shortest valid length, a time ending in Z; checking it first keeps the fixed
  // indexes, up to s[19], inside the text.
  if (s.size() < 20 || !digits(0, 4, year) || s[4] != '-' || !digits(5, 2, month) || s[7] != '-' ||
      !digits(8, 2, day) || s[10] != 'T' || !digits(11, 2, hour) || s[13] != ':' || !digits(14, 2, minute) ||
      s[16] != ':' || !digits(17, 2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 || second > 59)
    return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    size_t start = ++pos;
    // Worth of the next digit: .25 gives 200000000 + 50000000. After nine digits it is 0, so
    // further digits are accepted but add nothing.
    int32_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The sign covers hours and minutes alike: -05:30 is -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return FromCivil(CivilTime{year, month, day, hour, minute, second, nanos}, offset);
}

}  // namespace base
