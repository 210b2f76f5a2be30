/*
 * Serves file reads and tool runs from the real machine, each run bounded by the host's context
 * and time limit.
 */
#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/posture/system.h"

namespace posture {

base::Result<std::string> Host::Read(const std::string& path) const { return base::ReadFile(path); }

base::Result<std::string> Host::Run(const std::string& name, const std::vector<std::string>& args) const {
  base::Command command{.argv = {name}};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  base::RunOutput run =
      base::Run(context_, command, base::RunOptions{.capture = base::Capture::kMerged, .timeout = limit_});
  // A tool that failed but printed something counts as a success carrying that text, so callers
  // must judge the words; only a silent failure is an error.
  if (!run.status && run.out.empty()) return base::Fail(run.status.error());
  return std::move(run.out);
}

}  // namespace posture
