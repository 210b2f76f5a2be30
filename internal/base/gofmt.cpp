/*
 * Builds text from values in the forms Go prints, mostly by assembling the pieces by hand. Quote
 * decodes its input rune by rune and escapes what is not printable; FormatDuration and FormatFloat
 * work on digits and place the point and the units or exponent themselves. The composite functions
 * join parts that are already text, so their callers format elements first. No state is kept
 * between calls.
 */
#include "internal/base/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fmt/format.h"
#include "internal/base/unicode.h"

namespace base {

namespace {

// Go's unicode.IsPrint: categories L, M, N, P, S and the ASCII space.
bool IsPrint(char32_t rune) {
  // The first letter of the category decides: a no-break space is in Z and fails, and so would the
  // ASCII space without its own test.
  return rune == U' ' || std::string_view("LMNPS").find(GeneralCategory(rune)[0]) != std::string_view::npos;
}

void AppendEscapedRune(std::string& out, char32_t rune, std::string_view encoded) {
  // Quotes and backslashes are printable, so this test must come before IsPrint or they would go
  // out bare and break the quoting.
  if (rune == U'"' || rune == U'\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (IsPrint(rune)) {
    out += encoded;
    return;
  }
  switch (rune) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
  }
  if (rune < U' ' || rune == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<uint32_t>(rune));
  } else if (rune < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<uint32_t>(rune));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
  }
}

// Go's Duration fraction: digits of v below 10^precision without trailing
// zeros, with the point only when some digit remains. Returns v / 10^precision.
uint64_t PrependFraction(std::string& text, uint64_t v, int precision) {
  std::string digits;
  bool printing = false;
  for (int i = 0; i < precision; ++i) {
    uint64_t digit = v % 10;
    // Digits come lowest first, and zeros are skipped until the first nonzero one. With v = 1500
    // and precision 3, two zeros are dropped, 5 is kept, the text gains ".5" and 1 is returned.
    printing = printing || digit != 0;
    if (printing) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printing) text.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t pos = 0; pos < text.size();) {
    // The loop advances by size, so the decoder must report at least one byte even for invalid
    // input.
    auto [rune, size, valid] = DecodeRune(text, pos);
    if (valid) {
      AppendEscapedRune(out, rune, text.substr(pos, size));
    } else {
      // Go escapes every byte of invalid UTF-8 on its own.
      for (char byte : text.substr(pos, size)) out += fmt::format("\\x{:02x}", static_cast<uint8_t>(byte));
    }
    pos += size;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t d = duration.count();
  // Unsigned negation keeps the most negative value exact.
  uint64_t u = d < 0 ? -static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string text;
  // Zero would otherwise reach the branch below and come out as "0ns".
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below one second the unit is the largest one that keeps an integer part.
    int precision;
    std::string_view unit;
    if (u < 1'000) {
      precision = 0, unit = "ns";
    } else if (u < 1'000'000) {
      precision = 3, unit = "µs";
    } else {
      precision = 6, unit = "ms";
    }
    text = unit;
    u = PrependFraction(text, u, precision);
    text.insert(0, std::to_string(u));
  } else {
    text = "s";
    // The text grows from right to left. For 3723500000000 ns the fraction gives ".5s" and leaves
    // 3723 seconds; 3723 % 60 puts 3 in front, 62 minutes remain, 62 % 60 gives "2m", and the last
    // 1 gives "1h": "1h2m3.5s".
    u = PrependFraction(text, u, 9);
    text.insert(0, std::to_string(u % 60));
    u /= 60;
    // Minutes are written whenever the total reaches one minute, even if they are 0 after the
    // hours are taken out, as in "1h0m0s".
    if (u > 0) {
      text.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) text.insert(0, std::to_string(u) + "h");
    }
  }
  if (d < 0) text.insert(0, "-");
  return text;
}

std::string FormatBool(bool value) { return value ? "true" : "false"; }

std::string FormatFloat(double value) {
  // NaN and infinities must leave early, because their text has no exponent for the parsing below
  // to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";

  // Shortest round-trip digits and decimal exponent, from "-d.ddde+XX".
  char buffer[64];
  // The longest shortest-form double, such as -1.7976931348623157e+308, has 24 characters, so the
  // buffer cannot run out and result.ec is not consulted.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<size_t>(result.ptr - buffer));
  bool negative = scientific.front() == '-';
  if (negative) scientific.remove_prefix(1);
  size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi needs a terminated string, which a view into the buffer is not, hence the copy. It
  // accepts the sign in "+06".
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
  }
  // 12345.678 has digits 12345678 and exponent 4, so point is 5 and the split gives "12345.678".
  // For 0.00012345 point is -3, which puts three zeros after "0.". For 100000 the single digit 1
  // has point 6 and gets five zeros.
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string Fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // fmt throws on a negative precision, so negative counts are treated as 0.
  return fmt::format("{:.{}f}", value, std::max(decimals, 0));
}

std::string PadInt(int64_t value, int width) { return fmt::format("{:0{}d}", value, std::max(width, 0)); }

std::string MapString(const std::map<std::string, std::string>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ' ';
    first = false;
    out += key + ":" + value;
  }
  return out + "]";
}

// Fields keep the order the caller gave, unlike MapString, which follows the map's key order.
std::string PlusV(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  return out + "}";
}

std::string ListV(const std::vector<std::string>& items) {
  return "[" + fmt::format("{}", fmt::join(items, " ")) + "]";
}

}  // namespace base
