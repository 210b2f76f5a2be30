#include "internal/engine/narrow_text.h"

#include <algorithm>

#include "internal/base/unicode.h"

namespace engine {
namespace {

// The kind of a character beyond ASCII, as the ECMAScript classes the
// translation spells beyond ASCII (\s and ".") tell it.
char kindOf(char32_t c) {
  if (c == 0x2028 || c == 0x2029) return kNarrowLineEnd;
  const bool space = c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
                     c == 0x3000 || c == 0xFEFF;
  return space ? kNarrowSpace : kNarrowOther;
}

// The last entry of the sorted offsets at or before at, or -1.
std::ptrdiff_t lastAtOrBefore(const std::vector<uint32_t>& offsets, size_t at) {
  return std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin() - 1;
}

}  // namespace

std::optional<narrowText> narrowText::of(std::string_view utf8, size_t maxShare) {
  narrowText n;
  n.text_.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const size_t high = base::FindNonASCII(utf8.substr(at));
    const size_t ascii = high == std::string_view::npos ? utf8.size() - at : high;
    n.text_.append(utf8.substr(at, ascii));
    at += ascii;
    if (at == utf8.size()) break;
    if (n.utf8At_.size() >= utf8.size() / maxShare) return std::nullopt;
    const base::DecodedRune r = base::DecodeRune(utf8, at);
    n.utf8At_.push_back(static_cast<uint32_t>(at));
    n.narrowAt_.push_back(static_cast<uint32_t>(n.text_.size()));
    n.text_ += kindOf(r.rune);
    at += r.size;
  }
  n.utf8At_.push_back(static_cast<uint32_t>(utf8.size()));
  n.narrowAt_.push_back(static_cast<uint32_t>(n.text_.size()));
  return n;
}

// Each wide character takes one narrow byte: the bytes it saves are the
// difference of the two offsets, which grows by its size less one.
size_t narrowText::wideSize(size_t k) const {
  return 1 + (utf8At_[k + 1] - narrowAt_[k + 1]) - (utf8At_[k] - narrowAt_[k]);
}

size_t narrowText::toNarrow(size_t utf8Offset, bool roundUp) const {
  const std::ptrdiff_t k = lastAtOrBefore(utf8At_, utf8Offset);
  if (k < 0) return utf8Offset;
  const auto wide = static_cast<size_t>(k);
  const size_t into = utf8Offset - utf8At_[wide];
  if (into == 0) return narrowAt_[wide];
  const size_t size = wideSize(wide);
  if (into < size) return narrowAt_[wide] + (roundUp ? 1 : 0);
  return narrowAt_[wide] + 1 + (into - size);
}

size_t narrowText::utf8Offset(size_t narrowOffset) const {
  const std::ptrdiff_t k = lastAtOrBefore(narrowAt_, narrowOffset);
  if (k < 0) return narrowOffset;
  const auto wide = static_cast<size_t>(k);
  if (narrowOffset == narrowAt_[wide]) return utf8At_[wide];
  return utf8At_[wide] + wideSize(wide) + (narrowOffset - narrowAt_[wide] - 1);
}

}  // namespace engine
