// The shared test helpers of internal/base/testing/tools.h.
#include "internal/base/testing/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace base {
namespace {

// The mode given to Write is what separates the two files: 0755 has the execute bits and 0644 does
// not. The last name holds no slash, so it has to miss by lookup, not as a path.
TEST(HaveTool, LooksUpNamesAndChecksPaths) {
  testing::TempDir dir("tools");
  const std::string script = dir.Write("tool", "#!/bin/sh\n", 0755);
  const std::string plain = dir.Write("plain", "", 0644);
  EXPECT_TRUE(testing::HaveTool("sh"));
  EXPECT_TRUE(testing::HaveTool(script));
  EXPECT_FALSE(testing::HaveTool(plain));  // not executable
  EXPECT_FALSE(testing::HaveTool(dir.Path("missing")));
  EXPECT_FALSE(testing::HaveTool("vantor-no-such-tool"));
}

TEST(RunTool, ArgumentsReachTheToolUnchangedWithInput) {
  // After sh -c and its script, the next argument becomes $0 and the one after it $1, so printf
  // writes "a b|$HOME;x|" and cat then copies the input "in". Another round of shell parsing on
  // the way would split at the space or expand $HOME.
  auto run = testing::RunTool({"sh", "-c", "printf '%s|' \"$0\" \"$1\"; cat", "a b", "$HOME;x"}, "in");
  EXPECT_THAT(run.status, testing::IsOk());
  EXPECT_EQ(run.out, "a b|$HOME;x|in");
}

TEST(ScopedEnv, RestoresTheOldValueOrItsAbsence) {
  ::unsetenv("VANTOR_TOOLS_TEST");
  {
    testing::ScopedEnv set("VANTOR_TOOLS_TEST", "1");
    EXPECT_STREQ(std::getenv("VANTOR_TOOLS_TEST"), "1");
    {
      testing::ScopedEnv inner("VANTOR_TOOLS_TEST", "2");
      EXPECT_STREQ(std::getenv("VANTOR_TOOLS_TEST"), "2");
    }
    EXPECT_STREQ(std::getenv("VANTOR_TOOLS_TEST"), "1");
    {
      // std::nullopt takes the variable away for this scope, and its end has to bring back "1",
      // the value of the enclosing scope.
      testing::ScopedEnv unset("VANTOR_TOOLS_TEST", std::nullopt);
      EXPECT_EQ(std::getenv("VANTOR_TOOLS_TEST"), nullptr);
    }
    EXPECT_STREQ(std::getenv("VANTOR_TOOLS_TEST"), "1");
  }
  EXPECT_EQ(std::getenv("VANTOR_TOOLS_TEST"), nullptr);
}

}  // namespace
}  // namespace base
