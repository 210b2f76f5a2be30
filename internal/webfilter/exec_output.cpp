/*
 * Runs one command with its two output streams captured apart: on success standard output is moved
 * to the caller, on failure standard error goes into the error and standard output is dropped.
 */
#include "internal/webfilter/exec_output.h"

#include "internal/base/command_error.h"
#include "internal/base/exec.h"

namespace webfilter {

base::Result<std::string> ExecOutput(const base::Context& ctx, std::string_view name,
                                     const std::vector<std::string>& arguments) {
  base::Command command{.argv = {std::string(name)}};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  base::RunOutput out = base::Run(ctx, command, {.capture = base::Capture::kSeparate});
  if (!out.status) return base::Fail(base::CommandFailed(name, out.status.error(), out.err));
  return std::move(out.out);
}

}  // namespace webfilter
