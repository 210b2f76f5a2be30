// "vantor-agent behavior-lab": runs the behaviour sensor in the foreground
// and prints every process it sees, every behaviour match and the sensor's
// counters as JSON lines, for an administrator trying the rules by hand.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cli {

// Runs the lab on the arguments after its word until ctx ends (or the
// --seconds limit passes). A bad flag or -h ends the process with status 2
// or 0. Returns no error when the run ended through its context; otherwise
// the sensor's error, or ErrTelemetryUnsupported at once for --raw.
base::Status BehaviorLab(const base::Context& ctx, const std::vector<std::string>& args);

// The dispatcher's entry: a context that SIGINT and SIGTERM cancel, the lab,
// and the fatal log path (status 1) for its error; status 0 otherwise.
int RunBehaviorLab(const std::vector<std::string>& args);

}  // namespace cli
