/*
 * Runs a program from an argument vector and hands back its standard output, as a result that
 * carries the error or, through output, as plain text.
 */
#include "internal/host/command.h"

#include "internal/base/exec.h"

namespace host {

base::Result<std::string> runCommand(const base::Context& context, const std::vector<std::string>& argv,
                                     std::optional<std::string> input) {
  base::RunOutput run = base::Run(context, base::Command{.argv = argv}, base::RunOptions{.input = std::move(input)});
  // argv must hold at least the program's name, since front() is read here.
  if (!run.status) return base::Fail(base::Error::Wrap(argv.front(), run.status.error()));
  return std::move(run.out);
}

std::string output(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(base::WithTimeout(base::Context(), kCommandLimit), argv).value_or("");
}

}  // namespace host
