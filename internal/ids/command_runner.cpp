/*
 * Runs tools for the IDS poll and turns a failed run into one error text without output.
 */
#include "internal/ids/command_runner.h"

#include "internal/base/command_error.h"
#include "internal/base/exec.h"
#include "internal/base/strings.h"

namespace ids {
namespace {

// 8 << 20 is 8388608 bytes; the text of ErrOutputTooLarge names the same limit and must change
// with it.
constexpr size_t kMaxStream = 8 << 20;
constexpr size_t kMaxErrorText = 300;

}  // namespace

const base::Error& ErrOutputTooLarge() {
  static const base::Error error("IDS source exceeds 8 MiB");
  return error;
}

base::Status CommandRunner::Run(const base::Context& context, const enforce::Step& step) {
  return enforce::ExecRunner().Run(context, step);
}

enforce::StepOutput CommandRunner::Output(const base::Context& context, const enforce::Step& step) {
  base::Command command{.argv = {step.Name}, .env = {{"LC_ALL", "C"}}};
  command.argv.insert(command.argv.end(), step.Args.begin(), step.Args.end());
  // The streams are captured apart, so what a tool writes to standard error does not end up in the
  // output.
  base::RunOutput ran = base::Run(context, command,
                                  {.capture = base::Capture::kSeparate,
                                   .output_cap = base::OutputCap{.bytes = kMaxStream, .error = ErrOutputTooLarge()}});
  if (!ran.status) {
    // Trimmed before the cut, so leading blanks take none of the 300 bytes.
    const std::string err = base::TrimSpace(ran.err).substr(0, kMaxErrorText);
    return {.status = base::Fail(base::CommandFailed(step.Name, ran.status.error(), err))};
  }
  return {.output = std::move(ran.out)};
}

}  // namespace ids
