/*
 * Turns the offset field of a signature line into a kind, a section, a distance and a shift, and
 * supplies the decimal parsers it relies on. parseOffset peels off the shift after a comma, picks
 * the kind from the prefix, and hands the remaining digits to parseNumber through the typed
 * wrappers. Any piece that fails to parse refuses the whole offset with the one shared error
 * value.
 */
#include "internal/clamav/offset.h"

#include <charconv>
#include <limits>

namespace clamav {

const base::Error& errUnsupportedSyntax() {
  static const base::Error error("sintaxis no soportada");
  return error;
}

namespace {

// Writes out only on success, so a refused text leaves the caller's value as it was. Leading zeros
// are accepted; an empty text or a lone sign is not.
template <class T>
bool parseNumber(std::string_view text, T& out, bool allowSign) {
  if (text.empty()) return false;
  bool negative = false;
  if (allowSign && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // Parse the magnitude one size wider so that the most negative value fits.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // With only digits left, this fails just when the number exceeds 64 bits.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (negative) {
    uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
    if (!std::numeric_limits<T>::is_signed || magnitude > limit) return false;
    // For int32_t the limit is 2147483648, which has no positive counterpart in T, so the minimum
    // is assigned directly instead of negated.
    out = magnitude == limit ? std::numeric_limits<T>::min() : -static_cast<T>(magnitude);
    return true;
  }
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(magnitude);
  return true;
}

}  // namespace

bool parseUint32(std::string_view text, uint32_t& out) { return parseNumber(text, out, false); }
bool parseInt32(std::string_view text, int32_t& out) { return parseNumber(text, out, true); }
bool parseInt64(std::string_view text, int64_t& out) { return parseNumber(text, out, true); }

bool supportedTarget(int64_t target) { return target >= 0 && target <= 12 && target != 4 && target != 8; }

base::Result<offset> parseOffset(std::string_view text) {
  offset result;
  // Tested before the comma is split off, so "*,5" falls through to the absolute form and is
  // refused.
  if (text == "*" || text.empty()) return result;
  if (size_t comma = text.find(','); comma != std::string_view::npos) {
    if (!parseUint32(text.substr(comma + 1), result.shift)) return std::unexpected(errUnsupportedSyntax());
    text = text.substr(0, comma);
  }
  auto number = [](std::string_view digits, int32_t& out) { return parseInt32(digits, out); };
  int32_t section = 0;
  bool ok;
  if (text.starts_with("EOF-")) {
    result.kind = kOffsetEOF;
    ok = number(text.substr(4), result.n);
  } else if (text.starts_with("EP+") || text.starts_with("EP-")) {
    result.kind = kOffsetEP;
    // The sign stays in the digits: "EP-16" parses "-16" and gives n = -16.
    ok = number(text.substr(2), result.n);
  } else if (text.starts_with("SL+")) {
    result.kind = kOffsetLastSection;
    ok = number(text.substr(3), result.n);
  } else if (text.starts_with("SE")) {
    // Must precede the plain "S" case, which would also match this prefix. n stays 0.
    result.kind = kOffsetInSection;
    ok = number(text.substr(2), section);
  } else if (text.starts_with("S")) {
    result.kind = kOffsetSection;
    size_t plus = text.find('+');
    // "S2+100" gives section 2 and n 100; "S+100" has an empty section number and fails.
    ok = plus != std::string_view::npos && number(text.substr(1, plus - 1), section) &&
         number(text.substr(plus + 1), result.n);
  } else {
    result.kind = kOffsetAbsolute;
    ok = number(text, result.n);
  }
  if (!ok) return std::unexpected(errUnsupportedSyntax());
  // Section numbers are kept modulo 2^16, as the record stores them.
  result.section = static_cast<uint16_t>(static_cast<uint32_t>(section));
  // A second sign, as in "EOF--5", parses as a number and is refused here.
  if (result.n < 0 && result.kind != kOffsetEP) return std::unexpected(errUnsupportedSyntax());
  return result;
}

}  // namespace clamav
