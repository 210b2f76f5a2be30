// The heuristics group: what the parser, path, strings and embedded groups
// say, condensed into flat values that rules and the file model read without
// knowing each format.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"

namespace engine {

class patternRegistry;

// Reading rules for values of groups other parsers produce; a missing key, or a
// null or absent group (nullptr), gives false or 0.
// Truth: booleans as they are, numbers when not 0, texts when not empty, any
// other present value true.
bool factTruth(const Fact* value);
// Integers as they are; anything else 0.
int64_t factInteger(const Fact* value);
// Integers and decimals as numbers; anything else 0.
double factNumber(const Fact* value);
// Member key of group, or nullptr when group is null, absent or no object.
const Fact* member(const Fact* group, std::string_view key);

// The `heuristics` group. parsers maps each format key whose parser ran to
// its group or null.
Fact buildHeuristics(const Fact& parsers, const Fact& pathGroup, const Fact& embeddedGroup,
                     const std::vector<std::string>& familyIds, std::string_view type,
                     const std::vector<std::string>& urls, const std::vector<std::string>& domains);

// Start-up registration of the suspicious-domain pattern (see builtin_patterns.h).
void registerHeuristicsPatterns(patternRegistry& registry);

}  // namespace engine
