// The text header of a signed container: "ClamAV-VDB:" and ":"-separated fields.
#include <array>
#include <vector>

#include "internal/base/gofmt.h"
#include "internal/clamav/container.h"
#include "internal/clamav/offset.h"

namespace clamav {

namespace {

// Accepts exactly two ASCII digits, without sign or blank, and leaves out alone on failure.
bool twoDigits(std::string_view text, int& out) {
  if (text.size() != 2 || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') return false;
  out = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

bool monthOf(std::string_view text, int& out) {
  static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                              "jul", "aug", "sep", "oct", "nov", "dec"};
  if (text.size() != 3) return false;
  std::string folded;
  // Folds ASCII capitals, so "Jun" and "JUN" both give 6.
  for (char c : text) folded.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  for (size_t m = 0; m < months.size(); ++m) {
    if (months[m] == folded) {
      out = static_cast<int>(m) + 1;
      return true;
    }
  }
  return false;
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year and 1900 is not.
int daysIn(int month, int64_t year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// "15 Dec 2026 07-30 +0000": day, month, year, hour-minute and UTC offset.
base::Time parseBuilt(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t blank = text.find(' ');
    // Two blanks in a row make an empty part, which spoils the count of five below.
    parts.push_back(text.substr(0, blank));
    if (blank == std::string_view::npos) break;
    text.remove_prefix(blank + 1);
  }
  // Text that is not a valid date gives a default Time instead of an error, so a container with an
  // odd date can still be read.
  if (parts.size() != 5) return {};
  base::CivilTime civil{};
  int month, offHours, offMinutes;
  std::string_view clock = parts[3], zone = parts[4];
  if (!twoDigits(parts[0], civil.day) || !monthOf(parts[1], month) || parts[2].size() != 4 || clock.size() != 5 ||
      clock[2] != '-' || !twoDigits(clock.substr(0, 2), civil.hour) || !twoDigits(clock.substr(3), civil.minute) ||
      zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !twoDigits(zone.substr(1, 2), offHours) ||
      !twoDigits(zone.substr(3), offMinutes))
    return {};
  int tens, units;
  if (!twoDigits(parts[2].substr(0, 2), tens) || !twoDigits(parts[2].substr(2), units)) return {};
  // The year is read as two pairs: "2021" gives 20 * 100 + 21.
  civil.year = tens * 100 + units;
  civil.month = month;
  if (civil.day < 1 || civil.day > daysIn(month, civil.year) || civil.hour > 23 || civil.minute > 59 ||
      offHours > 23 || offMinutes > 59)
    return {};
  // The offset is in seconds, negative west of UTC: "-0400" gives (4 * 60 + 0) * 60 * -1 = -14400.
  int offset = (offHours * 60 + offMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
  return base::Time::FromCivil(civil, offset);
}

}  // namespace

base::Result<Header> ParseHeader(std::string_view header) {
  // The header is padded to a fixed size. Without this trim the padding would end up in the last
  // field, which is the builder when there are just eight.
  while (!header.empty() && (header.back() == ' ' || header.back() == '\0' || header.back() == '\n'))
    header.remove_suffix(1);
  if (!header.starts_with("ClamAV-VDB:")) return base::Fail("no es una base de ClamAV");
  std::vector<std::string_view> fields;
  while (true) {
    size_t colon = header.find(':');
    // Field 0 is the "ClamAV-VDB" tag, so the values start at 1. The build time writes its clock
    // as "14-58", which keeps it in one field.
    fields.push_back(header.substr(0, colon));
    if (colon == std::string_view::npos) break;
    header.remove_prefix(colon + 1);
  }
  // Fields past the eighth are accepted and ignored.
  if (fields.size() < 8) return base::Fail("cabecera de ClamAV incompleta");
  Header h;
  h.MD5 = fields[5];
  h.DSig = fields[6];
  h.Builder = fields[7];
  h.Built = parseBuilt(fields[1]);
  // Only the version is required to be a number; an unreadable signature count or level falls back
  // to 0.
  if (!parseInt64(fields[2], h.Version)) return base::Fail("versión no válida: " + base::Quote(fields[2]));
  if (!parseInt64(fields[3], h.Sigs)) h.Sigs = 0;
  if (!parseInt64(fields[4], h.Level)) h.Level = 0;
  return h;
}

}  // namespace clamav
