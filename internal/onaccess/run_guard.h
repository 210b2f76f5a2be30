// The guard child: the agent's own executable started with the argument
// "guard". It reads a GuardStart and then Settings values from its input,
// and writes GuardMessage lines (ready, errors, findings, statistics).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/engine/engine.h"
#include "internal/onaccess/monitor.h"

namespace onaccess {

// The running agent's version, handed to the definitions check; "0" until
// the command line sets it. Set once before RunGuard.
extern std::string AgentVersion;

// Where the guard finds stored definitions packages. Set once before
// RunGuard; the default knows no stored packages, so a newer package than the
// built-in one gives the built-in engine with a warning.
struct StoredDefinitions {
  int64_t embedded = 0;  // the built-in definitions sequence
  // The verified engine of the package with this sequence in folder dir.
  std::function<base::Result<engine::Engine>(const std::string& dir, int64_t sequence,
                                             const std::string& agentVersion)>
      open;
};
extern StoredDefinitions Definitions;

// "los paquetes de definiciones guardados no se pueden abrir en esta versión".
const base::Error& ErrNoStoredDefinitions();

// Messages waiting for the writer at most.
inline constexpr size_t kMessageQueue = 1024;

using MonitorStart = std::function<base::Result<std::unique_ptr<Monitor>>(
    const Config& config, Scanner& scanner, const base::Channel<GuardMessage>& messages)>;

// The child's whole life over descriptors input and output, with this
// platform's monitor. Here there is none: it always ends with
// ErrOnAccessUnsupported, also when the start cannot be read (then writing
// nothing).
base::Status RunGuard(int input, int output);

// The same protocol over any monitor start: no error when the input ends
// after the start; a start that cannot be read ends with its own error,
// writing nothing.
base::Status RunGuardWith(int input, int output, const MonitorStart& startMonitor);

}  // namespace onaccess
