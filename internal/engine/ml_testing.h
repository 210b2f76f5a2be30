// Test helpers of the machine-learning files: facts written as JSON, model
// files built in the test, and the value of a named feature.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/inflate_testing.h"
#include "internal/engine/js_value.h"
#include "internal/engine/mlmodel.h"
#include "internal/engine/mlvector.h"

namespace engine::testing {

// Facts written as JSON; throws when the text is not JSON.
inline Fact factsOf(std::string_view json) {
  auto v = base::json::Parse(json);
  if (!v) throw std::runtime_error("bad JSON in test: " + v.error().message());
  return factFromJSON(*v);
}

// The value of the feature name; throws when the vector has none.
inline double valueOf(const mlVector& v, std::string_view name) {
  for (size_t i = 0; i < v.names.size(); ++i)
    if (v.names[i] == name) return v.values[i];
  throw std::runtime_error("no feature " + std::string(name));
}

// A model file: the record as JSON, gzip'd.
inline std::string modelFile(const mlModel& m) { return gzipCompress(base::json::Marshal(m)); }

// A one-leaf tree adding value.
inline mlTree leafTree(double value) { return mlTree{{-1}, {0}, {0}, {0}, {value}}; }

// A tree testing one feature: left leaf when values[feature] <= threshold.
inline mlTree stumpTree(int64_t feature, double threshold, double left, double right, double root = 0) {
  return mlTree{{feature, -1, -1}, {threshold, 0, 0}, {1, 0, 0}, {2, 0, 0}, {root, left, right}};
}

// A model over names with the given trees and thresholds.
inline mlModel modelOver(std::string featureSet, std::vector<std::string> names, std::vector<mlTree> trees,
                         double suspicious = 0.5, double malicious = 0.9) {
  mlModel m;
  m.Format = std::string(kModelFormat);
  m.ID = "test-model";
  m.FeatureVersion = std::move(featureSet);
  m.Features = std::move(names);
  m.Trees = std::move(trees);
  m.Thresholds = {suspicious, malicious};
  return m;
}

}  // namespace engine::testing
