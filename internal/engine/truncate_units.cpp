/*
 * Walks the text rune by rune, counting UTF-16 units, and cuts at a rune's edge.
 */
#include "internal/engine/truncate_units.h"

#include "internal/base/unicode.h"

namespace engine {

std::string_view truncateUnits(std::string_view text, size_t n) {
  // Units never outnumber bytes, so short texts skip the count.
  if (text.size() <= n || base::UTF16Length(text) <= n) return text;
  size_t units = 0, pos = 0;
  while (pos < text.size() && units < n) {
    base::DecodedRune r = base::DecodeRune(text, pos);
    if (!r.valid) r.size = 1;
    pos += r.size;
    units += r.rune > 0xFFFF ? 2 : 1;
  }
  return text.substr(0, pos);
}

}  // namespace engine
