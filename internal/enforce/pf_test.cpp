/*
 * Checks the pf calls against a fake pfctl run by ExecRunner, and against DryRunner, which records
 * steps without running them. The fakes show which arguments reach the tool and how its output
 * becomes a value or an error; the recorded steps show what a release asks for.
 */
#include "internal/enforce/pf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

// The fake prints only to standard error, so this passes only because the runner captures both
// streams together, and because the pattern is searched for anywhere in the text.
TEST(PFTest, EnableReadsTokenAmongOtherLinesOnStandardError) {
  testing::FakeTools tools;
  tools.Add("pfctl", "echo 'No ALTQ support in kernel' >&2\necho 'pf enabled' >&2\necho 'Token : 1844674407' >&2");
  ExecRunner runner;
  auto token = PFEnable(base::Context(), runner);
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(*token, "1844674407");
  EXPECT_EQ(tools.calls(), "pfctl -E\n");
}

// Exit status 0 is not enough: without a token the reference could not be released later.
TEST(PFTest, EnableWithoutTokenFails) {
  testing::FakeTools tools;
  tools.Add("pfctl", "echo 'pf enabled'");
  ExecRunner runner;
  EXPECT_THAT(PFEnable(base::Context(), runner), IsErrorWith("pfctl -E no devolvió token"));
}

TEST(PFTest, EnabledReadsStatus) {
  testing::FakeTools tools;
  tools.Add("pfctl", "echo 'Status: Enabled for 0 days 00:01:02'");
  ExecRunner runner;
  EXPECT_EQ(PFEnabled(base::Context(), runner), base::Result<bool>(true));
  // Adding the same name again replaces the fake's script, while the call log keeps growing, hence
  // three lines at the end.
  tools.Add("pfctl", "echo 'Status: Disabled'");
  EXPECT_EQ(PFEnabled(base::Context(), runner), base::Result<bool>(false));
  // A failed command must give an error, not false, though its output also lacks "Status:
  // Enabled".
  tools.Add("pfctl", "echo 'pfctl: /dev/pf: Permission denied'; exit 1");
  EXPECT_THAT(PFEnabled(base::Context(), runner),
              IsErrorWith("pfctl: estado de salida 1: pfctl: /dev/pf: Permission denied"));
  EXPECT_EQ(tools.calls(), "pfctl -s info\npfctl -s info\npfctl -s info\n");
}

// DryRunner is not an OutputRunner, so query fails before any step reaches Run and nothing is
// recorded.
TEST(PFTest, DryRunCannotRead) {
  DryRunner dry;
  EXPECT_THAT(PFEnabled(base::Context(), dry), IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
  EXPECT_THAT(PFEnable(base::Context(), dry), IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
  EXPECT_TRUE(dry.Steps.empty());
}

TEST(PFTest, ReleaseRunsOneBestEffortStep) {
  testing::FakeTools tools;
  tools.Add("pfctl", "exit 0");
  ExecRunner runner;
  EXPECT_THAT(PFRelease(base::Context(), runner, "1844674407"), IsOk());
  EXPECT_EQ(tools.calls(), "pfctl -X 1844674407\n");

  DryRunner dry;
  EXPECT_THAT(PFRelease(base::Context(), dry, "7"), IsOk());
  // Comparing whole steps also pins BestEffort, which the fake's call log cannot show.
  EXPECT_EQ(dry.Steps, (std::vector<Step>{{.Name = "pfctl", .Args = {"-X", "7"}, .BestEffort = true}}));
}

// "12\n" is in the list because the match must cover the whole text, trailing newline included.
TEST(PFTest, ReleaseRefusesBadTokens) {
  for (std::string_view token : {"12a", "", " 12", "12\n", "-1"}) {
    DryRunner dry;
    EXPECT_THAT(PFRelease(base::Context(), dry, token), IsErrorWith("token de pf no válido")) << token;
    EXPECT_TRUE(dry.Steps.empty());
  }
}

// BestEffort only matters to Apply; PFRelease calls Run directly, so the caller still sees the
// failure.
TEST(PFTest, ReleaseReturnsRunnerError) {
  testing::FakeTools tools;
  tools.Add("pfctl", "echo 'pfctl: Invalid argument' >&2; exit 1");
  ExecRunner runner;
  EXPECT_THAT(PFRelease(base::Context(), runner, "9"), IsErrorWith("pfctl: estado de salida 1: pfctl: Invalid argument"));
}

}  // namespace
}  // namespace enforce
