#include "internal/base/strings.h"

#include <array>

#include "internal/base/unicode.h"

namespace base {

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

namespace {

// White space among the ASCII characters, asked of Unicode once.
bool asciiWhiteSpace(unsigned char b) {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < t.size(); ++c) t[c] = IsWhiteSpace(c);
    return t;
  }();
  return table[b];
}

}  // namespace

std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0, end = s.size();
  // Lines of text mostly start and end with ASCII: no decoding for those.
  while (start < end && static_cast<unsigned char>(s[start]) < 0x80 && asciiWhiteSpace(s[start])) ++start;
  while (end > start && static_cast<unsigned char>(s[end - 1]) < 0x80 && asciiWhiteSpace(s[end - 1])) --end;
  while (start < end) {
    auto r = DecodeRune(s, start);
    if (!r.valid || !IsWhiteSpace(r.rune)) break;
    start += r.size;
  }
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    auto r = DecodeRune(s, lead);
    if (!r.valid || lead + r.size != end || !IsWhiteSpace(r.rune)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // One allocation: the vector would otherwise grow three times for four pieces.
  size_t count = 1;
  for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + 1)) ++count;
  pieces.reserve(count);
  while (true) {
    size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace base
