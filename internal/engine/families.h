// Suspicious string families: words and command lines that are suspicious
// wherever they occur (injection APIs, credential dumping, shadow-copy
// deletion, ransom notes, miner pools, a systemd unit inside a binary).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"
#include "internal/engine/text_scan.h"

namespace engine {

class patternRegistry;

struct suspiciousFamilies {
  FactList families;             // {id, severity, matches} per family found, in table order
  std::vector<std::string> ids;  // the same families' ids
};

// Searches text for the 20 families and keeps up to 5 distinct redacted
// excerpts per family. Raises deadlineExceeded when the analysis was
// cancelled meanwhile, and re-raises whatever a matching worker met.
suspiciousFamilies findSuspicious(const scanCtx& ctx, std::string_view text);
// The same on a text already scanned.
suspiciousFamilies findSuspicious(const scanCtx& ctx, const scan& sc);

// One list of at most 16 matches per family, in table order, matched by the
// calling thread and the family pool (at most min(4, processors) threads in
// all). Rows not reached before a cancellation stay empty.
std::vector<std::vector<matchSpan>> matchFamilies(const scanCtx& ctx, const scan& sc);

// Up to n systemd units: "[Unit]", "[Service]", "ExecStart=" and "WantedBy="
// in this order, each starting within 2000 UTF-16 units of the end of the
// one before. A match runs from "[Unit]" to the end of "WantedBy=".
std::vector<matchSpan> findSystemdUnits(std::string_view bytes, size_t n);

// Start-up registration of the family patterns (see builtin_patterns.h).
void registerFamilyPatterns(patternRegistry& registry);

}  // namespace engine
