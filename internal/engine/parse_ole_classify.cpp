/*
 * Judges a compound file by matching its stream paths and names against a small set of registered
 * patterns. registerOlePatterns fills one shared table of pattern pointers, and classifyOleStreams
 * reads that table after asking for the registration. A storage counts only through the path of a
 * stream below it.
 */
#include "internal/engine/parse_ole_classify.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/parse_ole.h"
#include "internal/engine/pattern_registry.h"

namespace engine {
namespace {

struct kindPattern {
  std::string_view kind;
  const jsRe* path = nullptr;
};

struct olePatterns {
  const jsRe* modulePath = nullptr;
  const jsRe* moduleName = nullptr;
  std::array<const jsRe*, 2> storagePath{};
  const jsRe* embeddedPath = nullptr;
  // Tested in this order; the first kind some stream path matches wins.
  std::array<kindPattern, 4> kinds{{{"word"}, {"excel"}, {"powerpoint"}, {"msi"}}};
};

// The pointers stay null until registerOlePatterns has run, so readers take patterns(), which
// initialises first.
olePatterns& registered() {
  static olePatterns patterns;
  return patterns;
}

const olePatterns& patterns() {
  initBuiltinPatterns();
  return registered();
}

bool anyPath(const std::vector<oleStream>& streams, const jsRe& re) {
  return std::any_of(streams.begin(), streams.end(), [&](const oleStream& s) { return re.test(s.path); });
}

}  // namespace

void registerOlePatterns(patternRegistry& registry) {
  olePatterns& p = registered();
  // Takes whatever lies below a VBA storage, so Macros/VBA/dir matches too. The word boundary
  // rejects _VBA_PROJECT_CUR, where an underscore follows.
  p.modulePath = &registry.mustRe(R"((?:^|\/)(?:VBA|_VBA_PROJECT)\b)", "i");
  p.moduleName = &registry.mustRe(R"((?:^|\/)(?:ThisDocument|Module\d+|Macros?|Sheet\d+|ThisWorkbook)$)", "i");
  p.storagePath = {&registry.mustRe(R"((?:^|\/)VBA(?:\/|$))", "i"), &registry.mustRe("_VBA_PROJECT", "i")};
  p.embeddedPath = &registry.mustRe(R"(ObjectPool|\u0001Ole|OLEObject)", "i");
  p.kinds[0].path = &registry.mustRe("WordDocument", "i");
  p.kinds[1].path = &registry.mustRe("Workbook|Book", "i");
  p.kinds[2].path = &registry.mustRe("PowerPoint Document", "i");
  // Word files can hold SummaryInformation as well, so this kind has to stay last: a WordDocument
  // path settles the answer before it is tried.
  p.kinds[3].path = &registry.mustRe("MSI|SummaryInformation", "i");
}

oleClasses classifyOleStreams(const std::vector<oleStream>& streams) {
  const olePatterns& p = patterns();
  oleClasses out;
  for (const oleStream& s : streams) {
    if (p.modulePath->test(s.path) || p.moduleName->test(s.name)) out.macroModuleNames.push_back(s.path);
    // Independent of the test above, so one path can land in both lists.
    if (p.embeddedPath->test(s.path)) out.embeddedObjects.push_back(s.path);
  }
  out.macroStorage =
      std::any_of(p.storagePath.begin(), p.storagePath.end(), [&](const jsRe* re) { return anyPath(streams, *re); });
  out.kind = "unknown";
  for (const kindPattern& k : p.kinds) {
    if (anyPath(streams, *k.path)) {
      out.kind = k.kind;
      break;
    }
  }
  return out;
}

}  // namespace engine
