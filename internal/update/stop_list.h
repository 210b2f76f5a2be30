// The times at which committed releases stopped, within a sliding window.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "internal/base/context.h"

namespace update {

class stopList {
 public:
  explicit stopList(std::chrono::nanoseconds window) : window_(window) {}

  // Records a stop at now, forgets stops more than the window before it, and
  // returns how many remain (a stop exactly one window old still counts).
  size_t Add(base::SteadyTime now) {
    stops_.push_back(now);
    while (now - stops_.front() > window_) stops_.pop_front();
    return stops_.size();
  }
  void Clear() { stops_.clear(); }

 private:
  std::chrono::nanoseconds window_;
  std::deque<base::SteadyTime> stops_;
};

}  // namespace update
