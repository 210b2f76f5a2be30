// Plans of external commands and the runners that execute or record them.
// Every change the package makes to the system is a list of Steps that a
// Runner runs; every reading of system state goes through query().
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace enforce {

// One external command; a plain value.
struct Step {
  std::string Name;               // a bare name looked up on PATH, or an absolute path
  std::vector<std::string> Args;  // each passed as one argument, no shell
  std::string Input;              // standard input; empty ends at once
  bool BestEffort = false;        // a failure does not stop Apply

  friend bool operator==(const Step&, const Step&) = default;
};

// An ordered list of steps.
using Plan = std::vector<Step>;

// What a command printed (standard output and standard error as written),
// beside how it ended; the output is there on failure too.
struct StepOutput {
  std::string output;
  base::Status status;
};

// Runs or records one step. BestEffort is not looked at here; only Apply reads it.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Status Run(const base::Context& context, const Step& step) = 0;
};

// A runner that can also return what a command printed.
class OutputRunner : public Runner {
 public:
  virtual StepOutput Output(const base::Context& context, const Step& step) = 0;
};

// Executes steps as child processes, bound to the context: a context that has
// ended starts nothing, and one that ends during a step kills the child's
// whole process group. No state: any number of tasks may use one at once.
// A failure reads "name: cause: trimmed output" and wraps the cause.
class ExecRunner final : public OutputRunner {
 public:
  base::Status Run(const base::Context& context, const Step& step) override;
  StepOutput Output(const base::Context& context, const Step& step) override;
};

// Records a copy of every step in call order and executes nothing. Serves one
// task at a time (no lock).
class DryRunner final : public Runner {
 public:
  base::Status Run(const base::Context& context, const Step& step) override;

  std::vector<Step> Steps;
};

// Whether the runner only records: the agent skips reading or changing the
// system outside plans in a dry run.
bool IsDryRun(const Runner& runner);

// Runs the plan in order. A failing step that is not best-effort ends the run
// with its error, unchanged; later steps do not run and nothing is undone.
base::Status Apply(const base::Context& context, Runner& runner, const Plan& plan);

// The error of a plan function given a platform word it does not handle.
base::Error unsupportedPlatform(std::string_view platform);

// Reads system state: the runner's Output when it has one, else no output
// and "el ejecutor no permite consultar el estado del firewall".
StepOutput query(const base::Context& context, Runner& runner, const Step& step);

// What a PowerShell script begins with so that any failing command fails
// the whole script.
inline constexpr char kStopOnError[] = "$ErrorActionPreference='Stop'; ";

// A step running the script under "powershell -NoProfile -NonInteractive -Command".
Step powershell(std::string script);

// A PowerShell single-quoted literal: nothing inside is expanded.
std::string quotedPS(std::string_view value);

}  // namespace enforce
