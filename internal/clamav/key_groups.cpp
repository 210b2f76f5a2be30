/*
 * Groups classes in two passes: the first gives each class a group number by its key, the second
 * lays the groups' classes end to end in members_ and offers each group with a usable key to the
 * neighbour filter.
 */
#include "internal/clamav/key_groups.h"

#include <map>
#include <utility>

namespace clamav {

keyGroups::keyGroups(std::span<const keyedClass> classes) {
  std::vector<std::vector<uint32_t>> grouped;
  std::map<std::pair<std::string_view, bool>, uint32_t> byKey;
  for (uint32_t c = 0; c < classes.size(); ++c) {
    const segKey& key = *classes[c].key;
    uint32_t g = static_cast<uint32_t>(groups_.size());
    // g starts as the next free number; try_emplace keeps it for a new key and returns the earlier
    // number for a known one.
    if (key.ok) g = byKey.try_emplace({key.lit, key.fold}, g).first->second;
    if (g == groups_.size()) {
      groups_.push_back(group{.key = key});
      grouped.emplace_back();
    }
    grouped[g].push_back(c);
  }
  std::vector<neighbourFilter::item> items;
  for (uint32_t g = 0; g < groups_.size(); ++g) {
    group& gr = groups_[g];
    gr.first = static_cast<uint32_t>(members_.size());
    gr.count = static_cast<uint32_t>(grouped[g].size());
    members_.insert(members_.end(), grouped[g].begin(), grouped[g].end());
    if (!gr.key.ok) continue;
    items.clear();
    for (const uint32_t c : grouped[g]) {
      const keyedClass& k = classes[c];
      items.push_back(neighbourFilter::item{
          .id = c, .program = k.program, .noCase = k.noCase, .at = k.key->at, .length = k.length});
    }
    gr.filed = filter_.addRun(items, static_cast<int32_t>(gr.key.lit.size()));
  }
}

}  // namespace clamav
