// Fuzz target: the script model's keyword counts on any text must equal
// those of the families' expressions, which the matcher stands for.
#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/engine/mlscript_keywords.h"
#include "internal/engine/regex_oracle_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::array<RE2*, engine::kMLKeywordFamilies> compiled = [] {
    std::array<RE2*, engine::kMLKeywordFamilies> out;
    for (size_t f = 0; f < out.size(); ++f) out[f] = new RE2(engine::testing::kKeywordExpressions[f]);
    return out;
  }();
  constexpr size_t kCap = 64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::array<uint64_t, engine::kMLKeywordFamilies> got = engine::mlCountKeywords(text, kCap);
  for (size_t f = 0; f < compiled.size(); ++f)
    if (got[f] != engine::testing::wholeTextMatches(*compiled[f], text, kCap).size()) std::abort();
  return 0;
}
