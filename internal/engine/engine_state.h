// What an Engine holds. Private to the engine's own files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/engine/engine_models.h"
#include "internal/engine/package_indicators.h"
#include "internal/engine/rules.h"

namespace engine {

struct engineState {
  std::vector<compiledRule> rules;  // active, in document order
  std::vector<InactiveRule> inactive;
  std::string version;
  std::shared_ptr<const scoringModel> ml;
  std::shared_ptr<const scoringModel> scriptML;
  std::string scriptMode = "report";
  std::shared_ptr<const std::vector<extraIndicator>> extra;
};

}  // namespace engine
