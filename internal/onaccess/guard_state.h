// The guard child's settings logic: how each Settings value becomes the
// Scanner's rule groups and which engine the heuristics use. Package-private.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/onaccess/protocol.h"
#include "internal/onaccess/scanner.h"

namespace onaccess {

// The engine the heuristics use. A warning marks a definitions package that
// could not be used while the built-in engine serves instead.
struct engineChoice {
  engine::Engine engine;
  int64_t sequence = 0;  // of the package; 0 for the built-in engine
  std::optional<base::Error> warning;
};

// The package's engine when a newer one is stored, else the built-in one;
// fails only when the built-in engine cannot be built.
base::Result<engineChoice> guardEngine(const Settings& settings);

class guardState {
 public:
  explicit guardState(Scanner& scanner) : scanner_(scanner) {}

  // Installs the settings in the scanner. Fails when no engine could be had
  // (the heuristics are then off); succeeds with a warning when a
  // definitions package could not be used.
  base::Result<std::optional<base::Error>> apply(const Settings& settings);

  const std::optional<engine::Engine>& detector() const { return detector_; }
  int64_t sequence() const { return sequence_; }

 private:
  Scanner& scanner_;
  std::optional<engine::Engine> detector_;
  int64_t sequence_ = 0;
};

}  // namespace onaccess
