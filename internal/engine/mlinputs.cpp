/*
 * Runs a normal rules analysis in which both models are replaced by recorders, so the captured
 * vectors are the ones real models would be given. A vector stays unset when its recorder is not
 * called.
 */
#include "internal/engine/mlinputs.h"

#include <memory>

#include "internal/engine/engine.h"
#include "internal/engine/engine_state.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlscript.h"

namespace engine {
namespace {

// A model that keeps the vector it would score and judges nothing.
class recordingModel : public scoringModel {
 public:
  recordingModel(bool script, MLInputs* into) : script_(script), into_(into) {}
  const std::string& id() const override { return id_; }
  MLScore score(const modelInput& in) const override {
    if (script_) {
      into_->script = mlScriptFeatures(in.facts, in.bytes, in.script).values;
    } else {
      into_->language = std::string(in.language);
      into_->file = mlFeatureValues(in.facts, in.headCounts, in.language);
    }
    return MLScore{id_, 0, 0.5, 1, "", {}};
  }

 private:
  bool script_;
  // Not owned: both recorders write into the caller's MLInputs, which must outlive the analysis.
  MLInputs* into_;
  std::string id_ = "recorder";
};

}  // namespace

MLInputs MLInputsOf(const std::string& path) {
  MLInputs inputs;
  std::optional<Engine> rules = NewRulesOnly();
  if (!rules) return {"unknown", "", std::nullopt, std::nullopt};
  // A copy, so that the recorders are installed without altering the state of the engine it came
  // from.
  auto state = std::make_shared<engineState>(rules->state());
  state->ml = std::make_shared<recordingModel>(false, &inputs);
  state->scriptML = std::make_shared<recordingModel>(true, &inputs);
  state->scriptMode = "report";
  const Result r = Engine(std::move(state)).AnalyzeFile(path, {});
  inputs.type = r.FileType;
  return inputs;
}

}  // namespace engine
