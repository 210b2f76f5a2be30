// Where the two models of the machine-learning scoring plug into the engine.
// A model is built once with its engine and read by every analysis.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/engine_types.h"
#include "internal/engine/facts_value.h"

namespace engine {

struct scriptText;

// What the models read of one analysed file.
struct modelInput {
  const Fact& facts;
  std::string_view bytes;
  // The script language word, for the file model.
  std::string_view language;
  // The counts of the bytes' head (headHistogram), counted once by the facts.
  const byteCounts& headCounts;
  // The analysis's decoded head of bytes when it has one (see mlScriptFeatures); else null.
  const scriptText* script = nullptr;
};

class scoringModel {
 public:
  virtual ~scoringModel() = default;
  virtual const std::string& id() const = 0;
  // The model's judgement of one file, its features computed from the input.
  virtual MLScore score(const modelInput& in) const = 0;
};

using modelPtr = std::shared_ptr<const scoringModel>;

// The models built into the program, loaded once per process and shared; none
// only when an embedded file does not load (a build fault the tests catch).
modelPtr builtinFileModel();
modelPtr builtinScriptModel();
// The model files built into the program (gzip bytes, embedded at build time).
std::string_view builtinFileModelFile();
std::string_view builtinScriptModelFile();
// A model file (gzip bytes) of a definitions package.
base::Result<modelPtr> loadFileModel(std::string_view gzipBytes);
base::Result<modelPtr> loadScriptModel(std::string_view gzipBytes);

}  // namespace engine
