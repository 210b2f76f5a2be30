// Fuzz target: the script model's keyword counts on any text must equal
// those of the families' expressions, which the matcher stands for.
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/engine/mlscript_keywords.h"

namespace {

const std::array<std::string, engine::kMLKeywordFamilies> kExpressions = {
    R"((?i)\b(?:eval|execute|executeglobal|invoke-expression|iex)\b)",
    R"((?i)\b(?:activexobject|createobject|getobject|new-object)\b)",
    R"((?i)\b(?:wscript\.shell|shell\.application|shellexecute|\.run\b|\.exec\b|start-process))",
    R"((?i)\b(?:chrw?|ascw?|fromcharcode|charcodeat|\[char\]))",
    R"((?i)\b(?:mid|left|right|replace|split|join|strreverse|substring|substr|reverse)\b)",
    R"((?i)\b(?:xmlhttp|serverxmlhttp|winhttp|downloadstring|downloadfile|invoke-webrequest|adodb\.stream|msxml2)\b)",
    R"((?i)\b(?:scripting\.filesystemobject|savetofile|createtextfile|copyfile|deletefile|writeline)\b)",
    R"((?i)\b(?:wscript\.sleep|start-sleep|settimeout)\b)",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<RE2*, engine::kMLKeywordFamilies> compiled = [] {
    std::array<RE2*, engine::kMLKeywordFamilies> out;
    for (size_t f = 0; f < out.size(); ++f) out[f] = new RE2(kExpressions[f]);
    return out;
  }();
  constexpr size_t kCap = 64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::array<uint64_t, engine::kMLKeywordFamilies> got = engine::mlCountKeywords(text, kCap);
  const re2::StringPiece whole(text.data(), text.size());
  for (size_t f = 0; f < compiled.size(); ++f) {
    uint64_t want = 0;
    re2::StringPiece m;
    for (size_t pos = 0; want < kCap && compiled[f]->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
      ++want;
      pos = static_cast<size_t>(m.data() - text.data()) + m.size();
    }
    if (got[f] != want) std::abort();
  }
  return 0;
}
