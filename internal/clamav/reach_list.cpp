/*
 * Keeps spans sorted by joining new ones at the back and dropping passed ones at the front, where
 * head_ moves on and the storage is reclaimed later.
 */
#include "internal/clamav/reach_list.h"

#include <algorithm>

namespace clamav {

size_t reachList::add(int64_t lo, int64_t hi) {
  if (!empty() && lo <= spans_.back().hi + 1) {
    spans_.back().hi = std::max(spans_.back().hi, hi);
    return 0;
  }
  // The dropped spans make room once they are half the list.
  if (head_ > 0 && 2 * head_ >= spans_.size()) {
    // At least half the list goes, so no more spans are moved than erased.
    spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  spans_.push_back(window{lo, hi});
  return 1;
}

size_t reachList::dropBelow(int64_t pos) {
  const size_t before = head_;
  while (head_ < spans_.size() && spans_[head_].hi < pos) ++head_;
  const size_t dropped = head_ - before;
  if (empty()) {
    spans_.clear();
    head_ = 0;
  }
  return dropped;
}

bool reachList::meets(int64_t lo, int64_t hi) const {
  const auto from = spans_.begin() + static_cast<std::ptrdiff_t>(head_);
  // Disjoint ascending spans have ascending ends, which the binary search needs.
  const auto it = std::partition_point(from, spans_.end(), [&](const window& w) { return w.hi < lo; });
  return it != spans_.end() && it->lo <= hi;
}

}  // namespace clamav
