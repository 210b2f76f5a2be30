// The classes of the second walk (chains.h) grouped by search key: classes
// whose keys are the same bytes under the same case rule are looked for once,
// and where the key occurs, the bytes around it choose which of them may
// match there. A segment may rest on two literal bytes, so many classes can
// share a short key, and a file flooded with that key must not cost every
// class at every occurrence.
//
// A group of neighbourFilter::kMinFiltered classes or more is filed by the
// bytes its classes allow next to the key (neighbour_filter.h), so that an
// occurrence costs the classes its neighbours allow, not the group's size.
//
// A keyGroups is made once per walk and only read after; it copies the keys
// and keeps nothing of what it was made from. Nothing here fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/clamav/neighbour_filter.h"
#include "internal/clamav/search.h"

namespace clamav {

class keyGroups {
 public:
  // What grouping reads of a class.
  struct keyedClass {
    const segKey* key = nullptr;  // not ok: the class is a group of its own, a candidate everywhere
    std::string_view program;
    bool noCase = false;
    int64_t length = 0;
  };
  // Class number i of every answer is classes[i].
  explicit keyGroups(std::span<const keyedClass> classes);

  uint32_t size() const { return static_cast<uint32_t>(groups_.size()); }
  // The key of group g: its bytes and case rule (its at is that of one of its classes).
  const segKey& key(uint32_t g) const { return groups_[g].key; }
  std::span<const uint32_t> classes(uint32_t g) const {
    return std::span<const uint32_t>(members_).subspan(groups_[g].first, groups_[g].count);
  }
  // Calls visit(class) once for each class of group g that the bytes around
  // an occurrence of its key at data[at] allow: every one whose segment fits
  // within data and could match there, and maybe others.
  template <class Visit>
  void forCandidates(uint32_t g, std::string_view data, size_t at, Visit&& visit) const {
    const group& gr = groups_[g];
    if (!gr.filed) {
      for (const uint32_t c : classes(g)) visit(c);
      return;
    }
    filter_.forAllowed(filter_.run(*gr.filed), data, at, visit);
  }

 private:
  struct group {
    segKey key;
    uint32_t first = 0, count = 0;  // its classes in members_
    std::optional<uint32_t> filed;  // its run in filter_, when filed
  };

  std::vector<group> groups_;
  std::vector<uint32_t> members_;  // the classes, group by group
  neighbourFilter filter_;
};

}  // namespace clamav
