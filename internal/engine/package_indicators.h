// Script indicators that a definitions package adds to the built-in ones
// (indicators.json): read strictly, every problem reported at once, and
// compiled to patterns that always run (they have no prefilter literals).
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/jsregex.h"

namespace engine {

// One compiled package indicator, immutable and shared by the analyses of its engine.
struct extraIndicator {
  std::string id;
  std::string severity;
  jsRe re;
  int minCount = 1;
  // The script languages it applies to; absent: all of them.
  std::optional<std::set<std::string, std::less<>>> appliesTo;

  bool applies(std::string_view language) const;
};

inline constexpr size_t kMaxPackageIndicators = 500;
inline constexpr size_t kMaxPackagePatternBytes = 2048;

// No document (the package has none) gives no indicators. builtinIDs are the
// ids of the engine's own script indicators, which a package may not reuse.
base::Result<std::vector<extraIndicator>> compileIndicators(std::optional<std::string_view> document,
                                                            std::span<const std::string_view> builtinIDs);
// A package pattern in the ECMAScript dialect (flags g, i, m, s), refused
// when RE2 cannot run it as written or it looks catastrophic.
base::Result<jsRe> compilePackagePattern(std::string_view pattern, std::string_view flags);
// The ids a package's indicators add, in document order, for checking the
// indicators its rules name; the error is compileIndicators' own.
base::Result<std::vector<std::string>> PackageIndicatorIDs(std::optional<std::string_view> document,
                                                           std::span<const std::string_view> builtinIDs);

}  // namespace engine
