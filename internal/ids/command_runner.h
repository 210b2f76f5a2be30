// The runner through which the IDS poll reads the system: tools run with
// LC_ALL=C (their fixed formats), no standard input, and at most 8 MiB of
// each output stream. No state; any number of tasks may use one at once.
#pragma once

#include "internal/enforce/runner.h"

namespace ids {

// The cause of a run whose standard output or error passed 8 MiB.
const base::Error& ErrOutputTooLarge();

class CommandRunner final : public enforce::OutputRunner {
 public:
  // As the ExecRunner runs it.
  base::Status Run(const base::Context& context, const enforce::Step& step) override;
  // Standard output only. A failure (cannot start, non-zero exit, killed,
  // too much output) gives no output and "name: cause: standard error",
  // the standard error trimmed and cut to 300 bytes.
  enforce::StepOutput Output(const base::Context& context, const enforce::Step& step) override;
};

}  // namespace ids
