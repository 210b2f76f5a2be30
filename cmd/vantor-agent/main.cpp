// vantor-agent: the service and its command-line tool share one executable;
// the first argument chooses the command.
#include <cstdio>
#include <string>
#include <vector>

#include "analyze.h"
#include "behavior_lab.h"
#include "buildinfo.h"
#include "clamav_compile.h"
#include "clamscan.h"
#include "commands.h"
#include "common_flags.h"
#include "guard.h"
#include "internal/agent/background.h"
#include "internal/base/log.h"
#include "internal/definitions/verify.h"
#include "local_command.h"
#include "service.h"
#include "signal_context.h"

namespace {

// The command of a word after the common flags; the root context lives
// while it runs.
int dispatch(const std::string& word, const cli::CommonFlags& flags, const base::Context& context,
             const std::vector<std::string>& processArgs) {
  // The full argument list goes to this command alone, because Run hands it on to the update
  // supervisor; the others work from the parsed flags.
  if (word == "run") return cli::Run(context, flags.state, flags.dryRun, processArgs);
  if (word == "once") return cli::Once(context, flags);
  if (word == "enroll") return cli::Enroll(context, flags);
  if (word == "configure") return cli::Configure(flags);
  if (word == "configure-from-name") return cli::ConfigureFromName(flags);
  if (word == "status") return cli::Status(flags);
  if (word == "analyze") {
    cli::RunAnalyze(flags.args);
    return 0;
  }
  if (word == "cleanup") return cli::Cleanup(context, flags);
  if (word == "version") {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  // Succeeds without doing anything; without this line the word would reach the usage exit below.
  if (word == "watchdog") return 0;
  if (word == "prefilter") {
    auto served = cli::Prefilter(context, flags);
    // An end through the cancelled context is a normal stop with status 0; another error goes to
    // the fatal log.
    if (served || served.error().Is(base::ContextCanceled())) return 0;
    base::Fatal(served.error().message());
  }
  if (word == "authorize-removal") return cli::AuthorizeRemoval(flags);
  // Must not return, since no status follows it.
  cli::UsageExit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) cli::UsageExit();
  const std::string word = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  // The words from here to behavior-lab take their arguments unparsed and run without the signal
  // context or the background stop below.
  if (word == "guard") return cli::RunGuardChild();
  // With no argument or with two, this word falls through to the common flags, and dispatch has no
  // command for it.
  if (word == "clamav-compile" && rest.size() == 1) return cli::ClamavCompile(rest[0]);
  if (word == "clamscan") return cli::Clamscan(rest);
  if (word == "local") return cli::LocalCommand(rest);
  if (word == "definitions") return definitions::definitionsCommand(rest);
  if (word == "behavior-lab") return cli::RunBehaviorLab(rest);

  const cli::CommonFlags flags = cli::ParseCommonFlags(word, rest);
  // Starts at the command word, not the program name: "vantor-agent run --state x" gives {"run",
  // "--state", "x"}.
  const std::vector<std::string> processArgs(argv + 1, argv + argc);
  int status;
  {
    // Lives in a block of its own so that it is destroyed before the background work is stopped,
    // while status outlives it.
    cli::SignalContext root;
    status = dispatch(word, flags, root.context(), processArgs);
  }
  agent::StopBackground();  // no download outlives what it uses
  std::fflush(stdout);
  return status;
}
