#include "internal/base/strings.h"

#include "internal/base/unicode.h"

namespace base {

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0, end = s.size();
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
  while (true) {
    size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

}  // namespace base
