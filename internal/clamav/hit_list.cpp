/*
 * Keeps ascending positions as runs of one stride and answers range queries on them. Both forms of
 * append grow the last run where the stride allows and open a new one otherwise. The queries find
 * their first run by binary search, which needs the runs in ascending order.
 */
#include "internal/clamav/hit_list.h"

#include <algorithm>

namespace clamav {

size_t hitList::append(uint32_t pos) {
  ++size_;
  if (!runs_.empty()) {
    run& r = runs_.back();
    // The second position fixes the stride, whatever the gap.
    if (r.count == 1) {
      r.stride = pos - r.first;
      r.count = 2;
      return 0;
    }
    if (pos - r.last() == r.stride) {
      ++r.count;
      return 0;
    }
  }
  runs_.push_back(run{pos, 0, 1});
  return 1;
}

size_t hitList::append(const hitList& later) {
  if (later.empty()) return 0;
  const size_t before = runs_.size();
  // The first two positions of later's first run may continue our last run;
  // the rest of that run then continues whatever run holds its second.
  const run& head = later.runs_.front();
  const uint32_t taken = std::min<uint32_t>(head.count, 2);
  for (uint32_t k = 0; k < taken; ++k) append(head.first + k * head.stride);
  // Joining 10, 11, 12, 13 to a list holding 0 gives {0, 10, 2}, then 11 opens a run that takes
  // the remaining two: {11, 1, 3}.
  if (const uint32_t rest = head.count - taken; rest > 0) {
    run& last = runs_.back();
    if (last.count == 1 || last.stride == head.stride) {
      last.stride = head.stride;
      last.count += rest;
    } else {
      runs_.push_back(run{head.first + taken * head.stride, rest > 1 ? head.stride : 0, rest});
    }
    size_ += rest;
  }
  runs_.insert(runs_.end(), later.runs_.begin() + 1, later.runs_.end());
  // The head's positions are already counted above.
  size_ += later.size_ - head.count;
  return runs_.size() - before;
}

uint64_t hitList::countIn(int64_t lo, int64_t hi) const {
  uint64_t n = 0;
  for (size_t i = runFrom(lo); i < runs_.size() && runs_[i].first <= hi; ++i) {
    const run& r = runs_[i];
    const int64_t first = firstAtOrAbove(r, lo), last = std::min<int64_t>(r.last(), hi);
    // Stride 0 must not reach the division. For 0, 16, 32, 48 within [10, 40], (32 - 16) / 16 + 1
    // = 2.
    if (first <= last) n += r.stride == 0 ? 1 : static_cast<uint64_t>((last - first) / r.stride + 1);
  }
  return n;
}

size_t hitList::runFrom(int64_t lo) const {
  auto it = std::partition_point(runs_.begin(), runs_.end(), [lo](const run& r) { return r.last() < lo; });
  return static_cast<size_t>(it - runs_.begin());
}

}  // namespace clamav
