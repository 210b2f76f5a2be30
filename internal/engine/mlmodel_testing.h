// Comparison of tree models for tests and fuzz targets (no test framework,
// no test data).
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

#include "internal/engine/mlmodel.h"

namespace engine::testing {

// Whether two models are the same to the last bit of every number.
inline bool sameModel(const mlModel& a, const mlModel& b) {
  auto sameDoubles = [](const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::bit_cast<uint64_t>(x[i]) != std::bit_cast<uint64_t>(y[i])) return false;
    return true;
  };
  if (a.Format != b.Format || a.ID != b.ID || a.FeatureVersion != b.FeatureVersion || a.Features != b.Features ||
      !sameDoubles({a.Base, a.Thresholds.Suspicious, a.Thresholds.Malicious},
                   {b.Base, b.Thresholds.Suspicious, b.Thresholds.Malicious}) ||
      a.Calibration != b.Calibration || a.Trees.size() != b.Trees.size())
    return false;
  for (size_t i = 0; i < a.Trees.size(); ++i) {
    const mlTree &x = a.Trees[i], &y = b.Trees[i];
    if (x.Feature != y.Feature || x.Left != y.Left || x.Right != y.Right || !sameDoubles(x.Threshold, y.Threshold) ||
        !sameDoubles(x.Value, y.Value))
      return false;
  }
  return true;
}

}  // namespace engine::testing
