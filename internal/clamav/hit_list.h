// The positions at which one segment was verified in one buffer: every one
// of them, ascending and distinct, kept as runs at a fixed stride so that a
// segment that occurs at every step of a periodic file costs one entry.
// A list belongs to one scan and one thread; nothing here fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace clamav {

class hitList {
 public:
  // Positions first, first + stride, ..., first + (count - 1) * stride.
  struct run {
    uint32_t first = 0;
    uint32_t stride = 0;  // 0 while the run holds one position
    uint32_t count = 0;
    uint32_t last() const { return first + stride * (count - 1); }
  };

  // Adds pos, which must lie above every position held. Returns the number
  // of runs the list grew by (0 or 1), for the caller's memory account.
  size_t append(uint32_t pos);
  // Adds every position of later, whose first lies above every position held.
  size_t append(const hitList& later);

  bool empty() const { return runs_.empty(); }
  uint64_t size() const { return size_; }
  uint32_t front() const { return runs_.front().first; }
  uint32_t back() const { return runs_.back().last(); }
  std::span<const run> runs() const { return runs_; }

  // The number of positions in [lo, hi].
  uint64_t countIn(int64_t lo, int64_t hi) const;
  // The index of the first run holding a position at or above lo (runs().size() when none).
  size_t runFrom(int64_t lo) const;

 private:
  std::vector<run> runs_;
  uint64_t size_ = 0;
};

// The first position of r at or above lo, which must not lie past r's last.
inline int64_t firstAtOrAbove(const hitList::run& r, int64_t lo) {
  if (lo <= r.first) return r.first;
  const int64_t steps = (lo - r.first + r.stride - 1) / r.stride;
  return r.first + steps * static_cast<int64_t>(r.stride);
}

// Reads a list's positions from some position on, upward only: each seek
// starts where the last one ended, so a walk over ascending targets costs
// the runs passed, not a search each.
class hitCursor {
 public:
  hitCursor(const hitList& list, int64_t lo, int64_t hi)
      : runs_(list.runs()), at_(list.runFrom(lo)), lo_(lo), hi_(hi) {}
  // The first position from max(target, lo) to hi, or -1. Targets must not
  // decrease from one call to the next.
  int64_t seek(int64_t target) {
    target = std::max(target, lo_);
    while (at_ < runs_.size() && runs_[at_].last() < target) ++at_;
    if (at_ == runs_.size()) return -1;
    const int64_t found = firstAtOrAbove(runs_[at_], target);
    return found <= hi_ ? found : -1;
  }

 private:
  std::span<const hitList::run> runs_;
  size_t at_;
  int64_t lo_, hi_;
};

// Calls visit(position) for each position of list in [lo, hi], ascending,
// until visit returns false.
template <class Visit>
void forEachIn(const hitList& list, int64_t lo, int64_t hi, Visit&& visit) {
  const auto runs = list.runs();
  for (size_t i = list.runFrom(lo); i < runs.size() && runs[i].first <= hi; ++i) {
    const hitList::run& r = runs[i];
    const int64_t step = r.stride;
    for (int64_t pos = firstAtOrAbove(r, lo), last = std::min<int64_t>(r.last(), hi); pos <= last; pos += step) {
      if (!visit(pos)) return;
      if (step == 0) break;
    }
  }
}

}  // namespace clamav
