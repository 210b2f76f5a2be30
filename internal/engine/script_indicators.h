// The 57 built-in script indicators: named patterns of techniques seen in
// malicious scripts (hidden and encoded PowerShell, download cradles,
// persistence, credential theft, tampering, obfuscation, web shells), each
// with a severity and a minimum number of matches for a hit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/jsregex.h"
#include "internal/engine/scan_context.h"
#include "internal/engine/text_scan.h"

namespace engine {

class patternRegistry;

struct indicator {
  std::string_view id;
  std::string_view severity;  // "low", "medium", "high" or "critical"
  const jsRe* re;
};

// A built-in indicator as written: its ECMAScript pattern and flags, and the
// matches it needs for a hit.
struct indicatorSource {
  std::string_view id;
  std::string_view severity;
  int minCount;
  std::string_view flags;
  std::string_view pattern;
};

// The built-in indicators in table order, which is the order of evaluation
// and of reports: compiled, and as written.
std::span<const indicator> builtinScriptIndicators();
std::span<const indicatorSource> builtinIndicatorSources();
// The pattern "persistence-macos" takes in files typed "text".
const indicatorSource& textFileOverride();
// The 57 ids, which a definitions package may not reuse.
std::span<const std::string_view> builtinIndicatorIds();

// What the indicator pass reports: one {id, severity, count, matches} object
// per hit, the hit ids, and the hits of severity "high" and "critical".
struct indicatorHits {
  FactList indicators;
  std::vector<std::string> ids;
  int64_t highCount = 0;
  int64_t criticalCount = 0;
};

// Runs one indicator over the scan: up to max(20, minCount) matches, and a hit
// with up to three redacted samples when at least minCount were found.
void considerIndicator(const scan& sc, std::string_view id, std::string_view severity, const jsRe& re, int minCount,
                       indicatorHits& hits);

// The built-in indicators over a script's scan in table order, then the
// package indicators of the scan context that apply to the language. In a
// file typed "text" (textFile), "persistence-macos" ignores bare mentions of
// the LaunchAgents folders. Raises deadlineExceeded when the analysis is
// cancelled.
indicatorHits runIndicatorPass(const scanCtx& ctx, const scan& sc, std::string_view language, bool textFile);

// The ids of the built-in indicators (their own patterns) that hit text, in
// table order; used on decoded payloads.
std::vector<std::string> matchingIndicators(std::string_view text);

// Start-up registration of the indicator patterns (see builtin_patterns.h).
void registerScriptIndicatorPatterns(patternRegistry& registry);

}  // namespace engine
