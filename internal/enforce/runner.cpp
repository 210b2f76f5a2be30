/*
 * Turns steps into child processes or records of them. Apply sends a plan through Run, while query
 * needs Output, which ExecRunner has and DryRunner lacks. ExecRunner::Run is Output with the text
 * dropped, so both report failures alike.
 */
#include "internal/enforce/runner.h"

#include "internal/base/command_error.h"
#include "internal/base/exec.h"

namespace enforce {

base::Status ExecRunner::Run(const base::Context& context, const Step& step) {
  return Output(context, step).status;
}

StepOutput ExecRunner::Output(const base::Context& context, const Step& step) {
  base::Command command{.argv = {step.Name}};
  command.argv.insert(command.argv.end(), step.Args.begin(), step.Args.end());
  base::RunOutput ran = base::Run(context, command, {.input = step.Input, .capture = base::Capture::kMerged});
  StepOutput result{.output = std::move(ran.out)};
  // The text has already been moved into result, so the error must be built from result.output,
  // not ran.out.
  if (!ran.status) result.status = std::unexpected(base::CommandFailed(step.Name, ran.status.error(), result.output));
  return result;
}

base::Status DryRunner::Run(const base::Context&, const Step& step) {
  Steps.push_back(step);
  return {};
}

bool IsDryRun(const Runner& runner) { return dynamic_cast<const DryRunner*>(&runner) != nullptr; }

base::Status Apply(const base::Context& context, Runner& runner, const Plan& plan) {
  for (const Step& step : plan) {
    base::Status ran = runner.Run(context, step);
    // If A (best-effort) and B both fail in the plan A, B, C, A is passed over, B's error is
    // returned and C never runs.
    if (!ran && !step.BestEffort) return ran;
  }
  return {};
}

base::Error unsupportedPlatform(std::string_view platform) {
  return base::Error("plataforma no compatible: " + std::string(platform));
}

StepOutput query(const base::Context& context, Runner& runner, const Step& step) {
  // The cast asks for the interface, not for ExecRunner, so another OutputRunner can be queried
  // too.
  if (auto* output = dynamic_cast<OutputRunner*>(&runner)) return output->Output(context, step);
  return {.status = base::Fail("el ejecutor no permite consultar el estado del firewall")};
}

Step powershell(std::string script) {
  return Step{.Name = "powershell", .Args = {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}};
}

std::string quotedPS(std::string_view value) {
  std::string text = "'";
  // Doubling keeps an apostrophe from ending the literal: it's becomes 'it''s'.
  for (char c : value) text += c == '\'' ? std::string("''") : std::string(1, c);
  return text + "'";
}

}  // namespace enforce
