#include "internal/engine/pattern_registry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/engine/literal_prefilter.h"
#include "internal/engine/regex_literals.h"

namespace engine {
namespace {

[[noreturn]] void stop(std::string_view pattern, const std::string& why) {
  std::fprintf(stderr, "patrón interno inválido \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(),
               why.c_str());
  std::abort();
}

}  // namespace

const jsRe& patternRegistry::mustRe(std::string_view pattern, std::string_view flags) {
  base::Result<std::string> translated = translateJSRegex(pattern, flags);
  if (!translated) stop(pattern, translated.error().message());
  std::vector<int32_t> lits;
  std::vector<literalReach> reaches;
  if (auto required = requiredLiteralsWithReach(*translated))
    for (const requiredLiteral& lit : *required) {
      lits.push_back(literals_.add(lit.text));
      reaches.push_back({lit.before, lit.after});
    }
  return patterns_.emplace_back(std::make_shared<const compiledRE2>(std::move(*translated), stop),
                                 std::move(lits), std::move(reaches));
}

}  // namespace engine
