#include "internal/base/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080;

bool inRange(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Whether the 32 bytes at p are all ASCII: most texts are ASCII for long
// stretches, and four words cost one test.
bool ascii32(const char* p) {
  uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  return ((w[0] | w[1] | w[2] | w[3]) & kHighBits) == 0;
}

// The number of bytes of w whose high bit is set, w having no other bit set:
// a multiply sums them in the top byte (the baseline instruction set has no
// population count, and the library call costs more than the whole count).
size_t highBitCount(uint64_t w) { return static_cast<size_t>(((w >> 7) * 0x0101010101010101) >> 56); }

}  // namespace

DecodedRune DecodeRune(std::string_view text, size_t pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  int need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the first continuation byte
  if (inRange(lead, 0xC2, 0xDF)) {
    need = 1, c = lead & 0x1F;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    need = 2, c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    need = 3, c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }
  size_t i = pos + 1;
  for (int k = 0; k < need; ++k, ++i) {
    // A broken sequence yields one U+FFFD for the bytes before the offending one.
    if (i >= text.size() || !inRange(byte(i), lo, hi)) return {kReplacementChar, i - pos, false};
    c = (c << 6) | (byte(i) & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  return {c, i - pos};
}

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (i + 32 <= text.size() && ascii32(text.data() + i)) {
      i += 32;
      continue;
    }
    if (uint64_t word; i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), word & kHighBits) == 0) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

size_t FindNonASCII(std::string_view text) {
  size_t i = 0;
  for (uint64_t word; i + 8 <= text.size(); i += 8)
    if (std::memcpy(&word, text.data() + i, 8), word & kHighBits) break;
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return i;
  return std::string_view::npos;
}

size_t FindLastNonASCII(std::string_view text) {
  size_t i = text.size();
  for (uint64_t word; i >= 8; i -= 8)
    if (std::memcpy(&word, text.data() + i - 8, 8), word & kHighBits) break;
  while (i > 0)
    if (static_cast<unsigned char>(text[--i]) >= 0x80) return i;
  return std::string_view::npos;
}

void AppendUTF8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t UTF16Length(std::string_view text) {
  // Every byte but a continuation byte (10xxxxxx) starts a character, and a
  // four-byte lead (1111xxxx) adds a second unit. Eight bytes at a time: bit 7
  // of each byte of the masks below says what that byte is.
  const size_t n = text.size();
  size_t units = 0;
  size_t i = 0;
  while (i + 8 <= n) {
    if (i + 32 <= n && ascii32(text.data() + i)) {
      units += 32;
      i += 32;
      continue;
    }
    uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    const uint64_t continuation = w & ~(w << 1) & kHighBits;
    const uint64_t fourByteLead = w & (w << 1) & (w << 2) & (w << 3) & kHighBits;
    units += 8 - highBitCount(continuation) + highBitCount(fourByteLead);
    i += 8;
  }
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    units += (b < 0x80 || b > 0xBF) + (b >= 0xF0);
  }
  return units;
}

char32_t ToLower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(text, i);
    AppendUTF8(out, ToLower(r.rune));
    i += r.size;
  }
  return out;
}

bool IsWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view GeneralCategory(char32_t c) {
  // Indexed by ICU's UCharCategory values.
  static constexpr std::string_view kNames[U_CHAR_CATEGORY_COUNT] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Me", "Mc", "Nd", "Nl", "No", "Zs", "Zl", "Zp",
      "Cc", "Cf", "Co", "Cs", "Pd", "Ps", "Pe", "Pc", "Po", "Sm", "Sc", "Sk", "So", "Pi", "Pf"};
  int8_t category = u_charType(static_cast<UChar32>(c));
  if (category < 0 || category >= U_CHAR_CATEGORY_COUNT) return "Cn";
  return kNames[category];
}

}  // namespace base
