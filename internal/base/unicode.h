// Unicode helpers over UTF-8 text: lenient decoding, encoding, UTF-16 unit
// counts, simple lower-case mapping and character properties.
// Invalid UTF-8 never fails: each maximal ill-formed subpart counts as one
// U+FFFD, as the WHATWG Encoding Standard decodes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // U+FFFD for an ill-formed subpart
  size_t size;       // bytes consumed, at least 1
  bool valid = true;  // false for an ill-formed subpart
};

// The character that begins at pos (pos < text.size()).
DecodedRune DecodeRune(std::string_view text, size_t pos);
bool IsValidUTF8(std::string_view text);
// The offset of the first (last) byte from 0x80 up, or npos.
size_t FindNonASCII(std::string_view text);
size_t FindLastNonASCII(std::string_view text);
// Whether every byte is below 0x80.
inline bool IsASCII(std::string_view text) { return FindNonASCII(text) == std::string_view::npos; }
// Appends the UTF-8 form of c; surrogates and values past U+10FFFF become U+FFFD.
void AppendUTF8(std::string& out, char32_t c);

// UTF-16 code units of a UTF-8 text counted from its bytes: every byte that is
// not a continuation byte counts 1, and a lead byte of 0xF0 or above 1 more.
size_t UTF16Length(std::string_view text);

// Simple (one-to-one) lower-case mapping.
char32_t ToLower(char32_t c);
// The text with each character lowered; ill-formed subparts become U+FFFD.
std::string ToLower(std::string_view text);

// The White_Space property.
bool IsWhiteSpace(char32_t c);
// The two-letter general category, for example "Lu", "Nd", "Zs" or "Cn".
std::string_view GeneralCategory(char32_t c);

}  // namespace base
