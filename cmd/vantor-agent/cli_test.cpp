#include <gtest/gtest.h>

#include "internal/base/exec.h"

namespace {

base::RunOutput Agent(std::vector<std::string> args) {
  args.insert(args.begin(), AGENT_PATH);
  return base::Run(base::Context(), {.argv = args}, {.capture = base::Capture::kSeparate});
}

int ExitCode(const base::RunOutput& out) {
  if (out.status) return 0;
  auto* exit = out.status.error().As<base::ExitError>();
  return exit ? exit->code : -1;
}

TEST(Cli, Version) {
  auto out = Agent({"version"});
  EXPECT_EQ(ExitCode(out), 0);
  EXPECT_EQ(out.out, "0.4.7\n");
}

TEST(Cli, UsageAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  } cases[] = {
      {{}, 2, "uso: vantor-agent enroll --server URL"},
      {{"frobnicate"}, 2, "uso: vantor-agent enroll"},
      {{"version", "-nope"}, 2, "flag provided but not defined: -nope\nUsage of version:\n"},
      {{"watchdog", "-h"}, 0, "Usage of watchdog:\n  -clamdb string\n"},
      {{"watchdog"}, 0, ""},
  };
  for (const auto& c : cases) {
    auto out = Agent(c.args);
    EXPECT_EQ(ExitCode(out), c.status) << testing::PrintToString(c.args);
    EXPECT_TRUE(out.err.starts_with(c.errStart)) << out.err;
    EXPECT_EQ(out.out, "");
  }
}

}  // namespace
