// Fuzz target: translation, compilation and literal extraction of any pattern,
// checking that the literals are truly required: a text the pattern matches
// always holds one of them.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/engine/jsregex.h"
#include "internal/engine/regex_literals.h"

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
  if (!literals || !compiled->test(text)) return 0;
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (const std::string& lit : *literals)
    if (lower.find(lit) != std::string::npos) return 0;
  std::abort();  // a match without any of its required literals
}
