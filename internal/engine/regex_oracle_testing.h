// Plain RE2 searches that the engine's faster paths are checked against.
// Header-only without test framework, so fuzz targets use it too.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/mlscript_keywords.h"
#include "internal/engine/text_scan.h"

namespace engine::testing {

// Successive leftmost, non-overlapping matches of re over the whole text, at
// most limit of them; as ECMAScript's global search does, an empty match
// moves the search one UTF-8 character on.
inline std::vector<matchSpan> wholeTextMatches(const re2::RE2& re, std::string_view text, size_t limit = SIZE_MAX) {
  std::vector<matchSpan> found;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  for (size_t pos = 0; found.size() < limit && pos <= text.size() &&
                       re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const auto start = static_cast<size_t>(m.data() - text.data());
    found.push_back({start, start + m.size()});
    pos = start + m.size();
    if (m.empty()) {
      if (pos == text.size()) break;
      ++pos;
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }
  return found;
}

// The script model's keyword families as the model first defined them, as
// expressions: the oracle of mlCountKeywords.
inline const std::array<std::string, kMLKeywordFamilies> kKeywordExpressions = {
    R"((?i)\b(?:eval|execute|executeglobal|invoke-expression|iex)\b)",
    R"((?i)\b(?:activexobject|createobject|getobject|new-object)\b)",
    R"((?i)\b(?:wscript\.shell|shell\.application|shellexecute|\.run\b|\.exec\b|start-process))",
    R"((?i)\b(?:chrw?|ascw?|fromcharcode|charcodeat|\[char\]))",
    R"((?i)\b(?:mid|left|right|replace|split|join|strreverse|substring|substr|reverse)\b)",
    R"((?i)\b(?:xmlhttp|serverxmlhttp|winhttp|downloadstring|downloadfile|invoke-webrequest|adodb\.stream|msxml2)\b)",
    R"((?i)\b(?:scripting\.filesystemobject|savetofile|createtextfile|copyfile|deletefile|writeline)\b)",
    R"((?i)\b(?:wscript\.sleep|start-sleep|settimeout)\b)",
};

}  // namespace engine::testing
