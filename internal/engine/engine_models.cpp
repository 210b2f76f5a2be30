#include "internal/engine/engine_models.h"

#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlmodel.h"
#include "internal/engine/mlscript.h"

namespace engine {
namespace {

// The file model over the 574-value file vector.
class fileModel : public scoringModel {
 public:
  explicit fileModel(mlModelPtr model) : model_(std::move(model)) {}
  const std::string& id() const override { return model_->ID; }
  MLScore score(const modelInput& in) const override {
    return model_->score(mlFeatureValues(in.facts, in.headCounts, in.language));
  }

 private:
  mlModelPtr model_;
};

// The script model over the 43-value shape vector; the language comes from
// the facts.
class scriptModel : public scoringModel {
 public:
  explicit scriptModel(mlModelPtr model) : model_(std::move(model)) {}
  const std::string& id() const override { return model_->ID; }
  MLScore score(const modelInput& in) const override {
    return model_->score(mlScriptFeatures(in.facts, in.bytes, in.script).values);
  }

 private:
  mlModelPtr model_;
};

// A built-in model that does not load is a fault of the build; the engine
// then judges without it rather than refusing to start.
modelPtr loadedOrNone(base::Result<modelPtr> loaded) { return loaded ? *loaded : nullptr; }

}  // namespace

modelPtr builtinFileModel() {
  static const modelPtr model = loadedOrNone(loadFileModel(builtinFileModelFile()));
  return model;
}

modelPtr builtinScriptModel() {
  static const modelPtr model = loadedOrNone(loadScriptModel(builtinScriptModelFile()));
  return model;
}

base::Result<modelPtr> loadFileModel(std::string_view gzipBytes) {
  base::Result<mlModelPtr> m = loadMLModel(gzipBytes);
  if (!m) return std::unexpected(m.error());
  return std::make_shared<const fileModel>(std::move(*m));
}

base::Result<modelPtr> loadScriptModel(std::string_view gzipBytes) {
  base::Result<mlModelPtr> m = loadModel(gzipBytes, kScriptFeatureSet, mlScriptFeatureNames());
  if (!m) return std::unexpected(m.error());
  return std::make_shared<const scriptModel>(std::move(*m));
}

}  // namespace engine
