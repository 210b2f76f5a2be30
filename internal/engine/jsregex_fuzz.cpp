// Fuzz target: translation, compilation and literal extraction of any pattern,
// checking that the literals are truly required (a text the pattern matches
// always holds one of them), that their reach is right (a search of the
// windows around them, gated by the pattern's literal condition, finds what a
// search of the whole text finds), and that the program for ASCII text finds
// what the UTF-8 program finds on the text with its high bits cleared.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/jsregex.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/regex_literals.h"
#include "internal/engine/regex_oracle_testing.h"
#include "internal/engine/text_scan.h"

namespace {

// Aborts when the windowed search of the pattern differs from the whole text's.
void checkWindows(std::string_view pattern, std::string_view flags, std::string_view text) {
  engine::literalPrefilter literals;
  engine::patternRegistry registry(literals);
  const engine::jsRe& re = registry.mustRe(pattern, flags);
  const engine::scan sc = engine::newScan(text, literals);
  if (sc.findAll(re, -1) != engine::testing::wholeTextMatches(re.re(), sc.text())) std::abort();
  std::string ascii(text);
  for (char& c : ascii) c = static_cast<char>(c & 0x7F);
  if (engine::testing::wholeTextMatches(re.re(true), ascii) != engine::testing::wholeTextMatches(re.re(), ascii))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string flags;
  if (data[0] & 1) flags += 'i';
  if (data[0] & 2) flags += 'm';
  if (data[0] & 4) flags += 's';
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = rest.find('\0');
  std::string_view pattern = rest.substr(0, split);
  std::string_view text = split == std::string_view::npos ? pattern : rest.substr(split + 1);

  auto translated = engine::translateJSRegex(pattern, flags);
  if (!translated) return 0;
  auto compiled = engine::compileRE2(*translated);
  if (!compiled) return 0;
  auto literals = engine::requiredLiterals(*translated);
  if (!literals) return 0;
  checkWindows(pattern, flags, text);
  if (!compiled->test(text)) return 0;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const std::string& lit : *literals)
    if (lower.find(lit) != std::string::npos) return 0;
  std::abort();  // a match without any of its required literals
}
