#include "internal/engine/engine_models.h"

namespace engine {
namespace {

// Until the model code is built in, a package that ships a model cannot be
// judged as its author meant, so its engine is refused rather than built
// without the model.
base::Result<modelPtr> noModelSupport() {
  return base::Fail("modelo ML ilegible: esta compilación no evalúa modelos");
}

}  // namespace

modelPtr builtinFileModel() { return nullptr; }
modelPtr builtinScriptModel() { return nullptr; }
base::Result<modelPtr> loadFileModel(std::string_view) { return noModelSupport(); }
base::Result<modelPtr> loadScriptModel(std::string_view) { return noModelSupport(); }

}  // namespace engine
