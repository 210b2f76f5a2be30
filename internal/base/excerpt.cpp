/*
 * Shortens long text, moving the cut back over continuation bytes so no UTF-8 character is split.
 */
#include "internal/base/excerpt.h"

namespace base {

std::string Excerpt(std::string_view text) {
  if (text.size() <= kExcerptBytes) return std::string(text);
  size_t cut = kExcerptBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace base
