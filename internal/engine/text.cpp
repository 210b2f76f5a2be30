/*
 * Turns raw bytes into UTF-8 and reads the result by ECMAScript's rules. decodeText picks a
 * decoder from the byte-order mark, then from where the zero bytes fall, and otherwise takes
 * UTF-8. jsNumber works on text that trimJSSpace has stripped and checks the syntax itself before
 * strtod sees it, because strtod accepts more than Number() does. The one state kept between calls
 * is the C locale in parseDecimal.
 */
#include "internal/engine/text.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "internal/base/unicode.h"
#include "internal/engine/byte_stats.h"

namespace engine {

// Each byte is taken as the code point of the same number, so 0xE9 comes out as C3 A9.
std::string latin1(std::string_view bytes) {
  size_t high = 0;
  for (unsigned char c : bytes) high += c >= 0x80;
  if (high == 0) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

double roundTo(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;  // std::round takes halves away from zero
}

std::string decodeUTF8(std::string_view bytes) {
  if (base::IsValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    base::DecodedRune r = base::DecodeRune(bytes, i);
    if (!r.valid) {
      base::AppendUTF8(out, r.rune);
    } else {
      out.append(bytes.substr(i, r.size));
    }
    // The loop ends only if DecodeRune gives a size of at least 1, for invalid bytes too.
    i += r.size;
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  // An odd last byte is dropped: 5 bytes give 2 units.
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    auto hi = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 0 : 1)]);
    auto lo = static_cast<uint8_t>(bytes[2 * i + (bigEndian ? 1 : 0)]);
    return static_cast<char32_t>(hi << 8 | lo);
  };
  auto isHigh = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  auto isLow = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  std::string out;
  out.reserve(bytes.size() / 2);
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    // The bound is tested first, so a high surrogate in the last unit never reads past the end.
    if (isHigh(u) && i + 1 < units && isLow(unit(i + 1))) {
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      base::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      // Lone surrogates come out as U+FFFD.
      base::AppendUTF8(out, u);
    }
  }
  return out;
}

std::string utf16WithoutBOM(std::string_view bytes) {
  // Too few pairs to judge by; this also keeps half from being zero.
  if (bytes.size() < 16) return "";
  const auto [zeroEven, zeroOdd] = zeroBytesByParity(bytes);
  double half = static_cast<double>(bytes.size() / 2);
  double odd = static_cast<double>(zeroOdd) / half, even = static_cast<double>(zeroEven) / half;
  // Mostly ASCII text has its zero high bytes at odd offsets in little-endian order. Of 10 pairs,
  // 8 odd zeros and no even one give "le"; 7 are not enough, as the comparison is strict.
  if (odd > 0.7 && even < 0.1) return "le";
  if (even > 0.7 && odd < 0.1) return "be";
  return "";
}

decodedText decodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return {decodeUTF8(bytes.substr(3)), "utf-8-bom"};
  if (bytes.starts_with("\xFF\xFE")) return {decodeUTF16(bytes.substr(2), false), "utf-16le"};
  if (bytes.starts_with("\xFE\xFF")) return {decodeUTF16(bytes.substr(2), true), "utf-16be"};
  // Only the first 4096 bytes are sampled, but the verdict applies to the whole input.
  std::string guess = utf16WithoutBOM(bytes.substr(0, 4096));
  if (guess == "be") return {decodeUTF16(bytes, true), "utf-16be"};
  if (guess == "le") return {decodeUTF16(bytes, false), "utf-16le"};
  return {decodeUTF8(bytes), "utf-8"};
}

bool isJSSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      // U+200B, the zero width space, lies just outside the range and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

double asciiRatio(std::string_view text) { return asciiRatio(text, base::UTF16Length(text)); }

double asciiRatio(std::string_view text, size_t units) {
  // Empty text has ratio 0 rather than a division by zero.
  if (units == 0) return 0;
  return roundTo(static_cast<double>(printableBytes(text)) / static_cast<double>(units), 4);
}

std::string_view trimJSSpace(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text, 0);
    if (!isJSSpace(r.rune)) break;
    text.remove_prefix(r.size);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    base::DecodedRune r = base::DecodeRune(text, start);
    // The decoded character must end exactly where the text does; otherwise the tail is a broken
    // sequence, and it stays.
    if (start + r.size != text.size() || !isJSSpace(r.rune)) break;
    text.remove_suffix(r.size);
  }
  return text;
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's d >= base test refuses the character.
  return 99;
}

// An unsigned integer of at most 64 bits in base; NaN when it does not parse.
double prefixedInteger(std::string_view digits, int base) {
  if (digits.empty()) return kNaN;
  uint64_t value = 0;
  for (char c : digits) {
    int d = digitValue(c);
    if (d >= base) return kNaN;
    // Tested before multiplying, so value never wraps: sixteen hex F digits fit, a seventeenth
    // gives NaN.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return kNaN;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return static_cast<double>(value);
}

// Decimal syntax: sign, digits with at most one point (at least one digit),
// and an optional exponent with its own sign and at least one digit.
bool isDecimalLiteral(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  // Leftover characters fail the whole text: "1.2.3" stops at its second point.
  return i == s.size();
}

// strtod under the C locale, so the decimal point is always ".". Out-of-range
// values come back as infinity or as the nearest tiny value, as wanted.
double parseDecimal(std::string_view s) {
  // Created on the first call and kept for the life of the process.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  // strtod_l needs a terminating zero, which a string_view does not promise.
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

}  // namespace

double jsNumber(std::string_view text) {
  std::string_view s = trimJSSpace(text);
  if (s.empty()) return 0;
  // A bare "0x" is too short for this branch and becomes NaN further down, at its x.
  if (s.size() > 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      case 'x': case 'X': base = 16; break;
    }
    if (base != 0) return prefixedInteger(s.substr(2), base);
  }
  std::string_view rest = s;
  size_t signs = 0;
  bool negative = false;
  // Signs are stripped only to count them and to test for Infinity; s keeps its own. A signed
  // prefix such as "-0x10" also gets here and is refused for its x.
  while (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
    ++signs;
  }
  if (signs > 1) return kNaN;
  if (rest == "Infinity") return negative ? -kInfinity : kInfinity;
  // Keeps out spellings that strtod would take, such as "inf" and "nan".
  for (char c : rest) {
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
    if (!allowed) return kNaN;
  }
  if (!isDecimalLiteral(s)) return kNaN;
  // Parsed with its sign, so "-0" gives negative zero.
  return parseDecimal(s);
}

}  // namespace engine
