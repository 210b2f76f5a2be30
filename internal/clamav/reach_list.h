// Positions of one segment as ascending, disjoint spans: where a segment of a
// pattern was reached, for the segments after it to ask whether one lies
// within their gap. Spans the walk has passed are dropped, so a list holds
// at most the spans that fit within the reach of the gaps after it: a
// number set by the database, never by the file.
// A list belongs to one scan and one thread; nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/clamav/target.h"

namespace clamav {

class reachList {
 public:
  bool empty() const { return head_ == spans_.size(); }
  size_t size() const { return spans_.size() - head_; }
  // Adds the starts [lo, hi]; lo must not lie below the lo of the span added
  // before. A span that meets the last one joins it. Returns the number of
  // spans the list grew by (0 or 1), for the caller's memory account.
  size_t add(int64_t lo, int64_t hi);
  // Drops the spans that end below pos; returns how many.
  size_t dropBelow(int64_t pos);
  // Whether a span holds any of the positions [lo, hi].
  bool meets(int64_t lo, int64_t hi) const;

 private:
  std::vector<window> spans_;
  size_t head_ = 0;  // spans before it were dropped
};

}  // namespace clamav
