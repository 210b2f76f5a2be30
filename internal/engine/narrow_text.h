// A well-formed UTF-8 text with every character beyond ASCII as one byte of
// its kind, for the Latin-1 programs of built-in patterns (see
// translateJSRegexForASCII), which tell those characters apart only by kind;
// and the offsets between the two texts. Read-only once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The byte that stands for a character beyond ASCII: an ECMAScript line
// terminator (U+2028, U+2029), other ECMAScript white space, or any other.
inline constexpr char kNarrowLineEnd = '\x82';
inline constexpr char kNarrowSpace = '\x81';
inline constexpr char kNarrowOther = '\x80';

class narrowText {
 public:
  // Nothing when more than one byte in maxShare of the text starts a character
  // beyond ASCII: the offset tables would outgrow the text.
  static std::optional<narrowText> of(std::string_view utf8, size_t maxShare = 4);

  const std::string& text() const { return text_; }
  // The narrow offset of the character that starts at utf8Offset; inside a
  // character, of the next one (narrowStart) or of that one (narrowEnd).
  size_t narrowStart(size_t utf8Offset) const { return toNarrow(utf8Offset, true); }
  size_t narrowEnd(size_t utf8Offset) const { return toNarrow(utf8Offset, false); }
  // The UTF-8 offset of the character at narrowOffset (or of the end).
  size_t utf8Offset(size_t narrowOffset) const;

 private:
  size_t toNarrow(size_t utf8Offset, bool roundUp) const;
  // The UTF-8 length of wide character k.
  size_t wideSize(size_t k) const;

  std::string text_;
  // Of each character beyond ASCII, in order, then of the end: its offset in
  // the UTF-8 text and in the narrow one.
  std::vector<uint32_t> utf8At_;
  std::vector<uint32_t> narrowAt_;
};

}  // namespace engine
