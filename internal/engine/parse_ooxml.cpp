/*
 * Condenses a zip facts group into a fixed set of keys: two values copied as they are, and three
 * lists reduced to their sizes, two of them also keeping their first targets. An absent key does
 * not fail the summary; it becomes an empty Fact or a count of 0.
 */
#include "internal/engine/parse_ooxml.h"

#include <algorithm>
#include <cstddef>

namespace engine {
namespace {

// The summary shows only the first few targets; the counts tell how many there were.
constexpr size_t kListedTargets = 10;

// The reference points into group or to a shared empty list, so group must outlive it. A value
// that is not a list reads as empty.
const FactList& listAt(const Fact& group, std::string_view key) {
  static const FactList empty;
  const Fact* f = group.get(key);
  return f && f->isList() ? f->asList() : empty;
}

// Without the min, a list shorter than ten would be read past its end.
Fact firstOf(const FactList& list) {
  return Fact(
      FactList(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), kListedTargets))));
}

Fact memberOf(const Fact& group, std::string_view key) {
  const Fact* f = group.get(key);
  return f ? *f : Fact();
}

}  // namespace

Fact ooxmlSummary(const Fact& zipGroup) {
  const FactList& external = listAt(zipGroup, "externalRelationships");
  const FactList& templates = listAt(zipGroup, "externalTemplateRelationships");
  Fact g = Fact::object();
  g.set("kind", memberOf(zipGroup, "ooxmlKind"));
  g.set("macroCount", memberOf(zipGroup, "macroCount"));
  g.set("macroModules", Fact::list());
  g.set("externalRelationshipCount", static_cast<int64_t>(external.size()));
  g.set("externalRelationships", firstOf(external));
  g.set("externalTemplateCount", static_cast<int64_t>(templates.size()));
  g.set("externalTemplates", firstOf(templates));
  g.set("embeddedExecutableCount", static_cast<int64_t>(listAt(zipGroup, "embeddedExecutables").size()));
  return g;
}

}  // namespace engine
