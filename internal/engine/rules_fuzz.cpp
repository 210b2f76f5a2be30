// Fuzz target: a rules document and a facts document (JSON), split at the
// first NUL byte. The rules load, or are refused, and every active rule is
// evaluated over the facts with its evidence lines formatted; the first part
// is also read as a package's indicators.json.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/json.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/package_indicators.h"
#include "internal/engine/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::initBuiltinPatterns();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string_view rulesText = input.substr(0, split);
  std::string_view factsText = split == std::string_view::npos ? std::string_view("{}") : input.substr(split + 1);

  constexpr std::string_view kBuiltinIDs[] = {"ps-iex"};
  auto indicators = engine::compileIndicators(rulesText, kBuiltinIDs);
  if (indicators)
    for (const auto& indicator : *indicators)
      if (indicator.minCount < 1 || indicator.minCount > 1000) std::abort();

  auto loaded = engine::loadRules(rulesText);
  if (!loaded) return 0;
  auto parsedFacts = base::json::Parse(factsText);
  engine::Fact facts = parsedFacts ? engine::factFromJSON(*parsedFacts) : engine::Fact::object();
  for (const auto& rule : loaded->rules) {
    if (rule.weight < 1 || rule.weight > 100) std::abort();
    engine::evalResult result = engine::evaluateExpr(rule.match, facts, facts, "");
    if (result.entries.size() > 12) std::abort();
    if (result.matched && engine::formatEvidence(facts, result.entries).size() > 5) std::abort();
  }
  return 0;
}
