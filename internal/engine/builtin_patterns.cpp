#include "internal/engine/builtin_patterns.h"

#include <mutex>

#include "internal/engine/families.h"
#include "internal/engine/format.h"
#include "internal/engine/heuristics.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/parse_ole.h"
#include "internal/engine/parse_pdf.h"
#include "internal/engine/parse_script.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/redact.h"

namespace engine {
namespace {

using registration = void (*)(patternRegistry&);

// Every source file with built-in patterns, in a fixed order (the order of
// the literal table).
constexpr registration kRegistrations[] = {
    registerFormatPatterns,
    registerPathPatterns,
    registerOlePatterns,
    registerPdfPatterns,
    registerFamilyPatterns,
    registerRedactPatterns,
    registerHeuristicsPatterns,
    registerScriptPatterns,
};

literalPrefilter& literals() {
  static literalPrefilter table;
  return table;
}

// Lives as long as the process: the patterns are shared by every analysis.
patternRegistry& registry() {
  static patternRegistry r(literals());
  return r;
}

}  // namespace

void initBuiltinPatterns() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (registration r : kRegistrations) r(registry());
  });
}

const std::deque<jsRe>& builtinPatterns() {
  initBuiltinPatterns();
  return registry().patterns();
}

literalPrefilter& builtinPrefilter() {
  initBuiltinPatterns();
  return literals();
}

}  // namespace engine
