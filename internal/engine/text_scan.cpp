#include "internal/engine/text_scan.h"

#include <re2/re2.h>

#include "internal/base/unicode.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/literal_prefilter.h"

namespace engine {

scan newScan(std::string_view text) { return newScan(text, builtinPrefilter()); }

scan newScan(std::string_view text, literalPrefilter& prefilter) {
  const automaton& a = prefilter.built();
  scan s;
  s.present_.assign(prefilter.size(), 0);
  markLiterals(a, text, s.present_);
  s.text_ = foldSafe(text);
  return s;
}

bool scan::present(int32_t pos) const {
  return pos >= 0 && static_cast<size_t>(pos) < present_.size() && present_[static_cast<size_t>(pos)];
}

bool scan::mayMatch(const jsRe& re) const {
  if (re.lits().empty()) return true;
  for (int32_t pos : re.lits())
    if (present(pos)) return true;
  return false;
}

bool scan::match(const jsRe& re) const { return mayMatch(re) && RE2::PartialMatch(text_, re.re()); }

std::vector<matchSpan> scan::findAll(const jsRe& re, int n) const {
  std::vector<matchSpan> found;
  if (n == 0 || !mayMatch(re)) return found;
  const re2::StringPiece input(text_);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text_.size() && (n < 0 || found.size() < static_cast<size_t>(n))) {
    // The whole text stays the context, so "^", "$" and "\b" see the bytes around pos.
    if (!re.re().Match(input, pos, text_.size(), RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - text_.data());
    found.push_back({start, start + m.size()});
    pos = start + m.size();
    // As ECMAScript's global search does, an empty match moves the search one character on.
    if (m.empty()) {
      if (pos == text_.size()) break;
      pos += base::DecodeRune(text_, pos).size;
    }
  }
  return found;
}

}  // namespace engine
