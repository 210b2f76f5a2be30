// Gradient-boosted tree models ("svml-gbdt-1"): the gzip'd JSON model file,
// its checks against the features the engine computes, and the evaluation of
// a vector into a probability, a level and the features that weighed most.
//
// A loaded mlModel is immutable and shared by every analysis of an engine;
// predict and score keep all their working state local, so any number of
// threads may evaluate one model at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/engine/engine_types.h"

namespace engine {

inline constexpr std::string_view kModelFormat = "svml-gbdt-1";
inline constexpr std::string_view kFileFeatureSet = "svml-features-1";
inline constexpr std::string_view kScriptFeatureSet = "svml-script-features-1";

// One tree as parallel per-node arrays; node 0 is the root and a negative
// feature marks a leaf.
struct mlTree {
  std::vector<int64_t> Feature;
  std::vector<double> Threshold;
  std::vector<int64_t> Left;
  std::vector<int64_t> Right;
  std::vector<double> Value;
  static constexpr auto json_fields() {
    using base::json::fields;
    return fields(base::json::field("feature", &mlTree::Feature), base::json::field("threshold", &mlTree::Threshold),
                  base::json::field("left", &mlTree::Left), base::json::field("right", &mlTree::Right),
                  base::json::field("value", &mlTree::Value));
  }
};

struct mlThresholds {
  double Suspicious = 0;
  double Malicious = 0;
  static constexpr auto json_fields() {
    using base::json::fields;
    return fields(base::json::field("suspicious", &mlThresholds::Suspicious),
                  base::json::field("malicious", &mlThresholds::Malicious));
  }
};

// One feature's summed contribution in one evaluation.
struct mlContribution {
  std::string name;
  double value = 0;
};

struct mlModel {
  std::string Format;
  std::string ID;
  std::string FeatureVersion;
  std::vector<std::string> Features;
  double Base = 0;
  std::vector<mlTree> Trees;
  mlThresholds Thresholds;
  std::map<std::string, base::json::Value> Calibration;  // training notes; never read
  static constexpr auto json_fields() {
    using base::json::fields;
    return fields(base::json::field("format", &mlModel::Format), base::json::field("id", &mlModel::ID),
                  base::json::field("featureVersion", &mlModel::FeatureVersion),
                  base::json::field("features", &mlModel::Features), base::json::field("base", &mlModel::Base),
                  base::json::field("trees", &mlModel::Trees), base::json::field("thresholds", &mlModel::Thresholds),
                  base::json::field("calibration", &mlModel::Calibration));
  }

  struct prediction {
    double raw = 0;  // base plus one leaf per tree, clamped to [-60, 60]
    double probability = 0;
    std::vector<mlContribution> top;  // largest first, at most 5
  };
  // values must have the length of Features (the load made it equal to the
  // engine's feature list).
  prediction predict(const std::vector<double>& values) const;
  MLScore score(const std::vector<double>& values) const;
};

using mlModelPtr = std::shared_ptr<const mlModel>;

// Decompresses (at most 64 MiB of text; more is cut), decodes and checks a
// model file against the feature set and the exact names the engine computes.
// Errors carry the model file's fixed Spanish texts.
base::Result<mlModelPtr> loadModel(std::string_view data, std::string_view featureSet,
                                   const std::vector<std::string>& names);
// The file model: feature set "svml-features-1" and MLFeatureNames().
base::Result<mlModelPtr> loadMLModel(std::string_view data);

}  // namespace engine
