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

// Enters the condition's literals into the table.
void enter(literalCondition& c, literalPrefilter& table) {
  if (c.kind == literalCondition::literal) c.pos = table.add(c.text);
  for (literalCondition& kid : c.kids) enter(kid, table);
}

}  // namespace

const jsRe& patternRegistry::mustRe(std::string_view pattern, std::string_view flags) {
  base::Result<std::string> translated = translateJSRegex(pattern, flags);
  if (!translated) stop(pattern, translated.error().message());
  std::vector<int32_t> lits;
  std::vector<literalReach> reaches;
  std::shared_ptr<literalCondition> condition;
  if (std::optional<literalRequirements> required = requiredLiteralsAndCondition(*translated)) {
    for (const requiredLiteral& lit : required->literals) {
      lits.push_back(literals_.add(lit.text));
      reaches.push_back({lit.before, lit.after});
    }
    if (!lits.empty() && required->condition) {
      enter(*required->condition, literals_);
      condition = std::make_shared<literalCondition>(std::move(*required->condition));
    }
  }
  return patterns_.emplace_back(
      std::make_shared<const compiledRE2>(std::move(*translated), translateJSRegexForASCII(pattern, flags), stop),
                                 std::move(lits), std::move(reaches), std::move(condition));
}

}  // namespace engine
