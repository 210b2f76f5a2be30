// vantor-agent: the service and its command-line tool share one executable;
// the first argument chooses the command.
#include <cstdio>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "clamav_compile.h"
#include "clamscan.h"
#include "analyze.h"
#include "behavior_lab.h"
#include "common_flags.h"
#include "guard.h"

int main(int argc, char** argv) {
  if (argc < 2) cli::UsageExit();
  std::string word = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  if (word == "guard") return cli::RunGuardChild();
  if (word == "clamav-compile" && rest.size() == 1) return cli::ClamavCompile(rest[0]);
  if (word == "clamscan") return cli::Clamscan(rest);
  if (word == "behavior-lab") return cli::RunBehaviorLab(rest);

  cli::CommonFlags flags = cli::ParseCommonFlags(word, rest);
  if (word == "version") {
    std::printf("%s\n", buildinfo::kVersion);
    return 0;
  }
  if (word == "watchdog") return 0;
  if (word == "analyze") {
    cli::RunAnalyze(flags.args);
    return 0;
  }
  cli::UsageExit();
}
