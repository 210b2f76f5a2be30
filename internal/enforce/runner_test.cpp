/*
 * Exercises ExecRunner, DryRunner, Apply and query with real child processes, mostly small sh
 * scripts. The ExecRunner tests cover how a step's two streams, exit code and input turn into a
 * StepOutput, and how a cancelled context stops a step before or during its run. The Apply tests
 * use files made by touch as traces of which steps ran. The query tests set a runner that can read
 * state against one that only records steps. Process checks read /proc, so they need Linux.
 */
#include "internal/enforce/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

// The step's Name is "sh", which is why the error messages expected below start with "sh: "
// whatever the script does.
Step Shell(std::string script, bool best_effort = false) {
  return Step{.Name = "sh", .Args = {"-c", std::move(script)}, .BestEffort = best_effort};
}

// True while a process with this id exists and has not ended.
bool Alive(pid_t pid) {
  // For an id with no process the file can't be opened, so getline fails and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
  // from the end. In "12 (sh) Z 1" the last ')' is at index 6 and the state letter at 8.
  const auto close = line.rfind(')');
  // A zombie (state Z) has ended but keeps its /proc entry until its parent reaps it, so it counts
  // as not alive.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

TEST(ExecRunnerTest, MergesBothStreamsInWriteOrder) {
  ExecRunner runner;
  // "two" goes to standard error between two writes to standard output; capturing the streams
  // apart and joining them afterwards would lose this order.
  StepOutput out = runner.Output(base::Context(), Shell("echo one; echo two >&2; echo three"));
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.output, "one\ntwo\nthree\n");
}

TEST(ExecRunnerTest, FailureNamesCommandCauseAndTrimmedOutput) {
  ExecRunner runner;
  StepOutput out = runner.Output(base::Context(), Shell("echo ' out'; echo 'err ' >&2; exit 1"));
  // The output field keeps the bytes as written, while the status message trims both ends of the
  // whole text: " out\nerr \n" becomes "out\nerr".
  EXPECT_EQ(out.output, " out\nerr \n");
  EXPECT_THAT(out.status, IsErrorWith("sh: estado de salida 1: out\nerr"));
  // With no output the message still carries the separator, so it ends in ": ".
  EXPECT_THAT(runner.Run(base::Context(), Shell("exit 1")), IsErrorWith("sh: estado de salida 1: "));
}

TEST(ExecRunnerTest, MissingProgramFails) {
  ExecRunner runner;
  base::Status ran = runner.Run(base::Context(), Step{.Name = "vantor-no-such-program"});
  // Asserted, not expected, because error() may be called only on a failed status.
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(base::ExecNotFound()));
  EXPECT_THAT(ran.error().message(), ::testing::StartsWith("vantor-no-such-program: "));
}

TEST(ExecRunnerTest, InputReachesStandardInput) {
  ExecRunner runner;
  StepOutput out = runner.Output(base::Context(), Step{.Name = "cat", .Input = "pass in quick\nsecond line\n"});
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.output, "pass in quick\nsecond line\n");
}

TEST(ExecRunnerTest, EmptyInputEndsAtOnce) {
  ExecRunner runner;
  // Should cat never see the end of its input, the timeout ends it and the status check fails,
  // instead of the test hanging.
  base::Context context = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  StepOutput out = runner.Output(context, Step{.Name = "cat"});
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.output, "");
}

TEST(ExecRunnerTest, EndedContextStartsNothing) {
  base::testing::TempDir dir;
  base::Context context;
  context.Cancel();
  ExecRunner runner;
  // The file is the witness: had the shell started at all, touch would have created it.
  base::Status ran = runner.Run(context, Shell("touch " + dir.Path("ran")));
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(base::ContextCanceled()));
  EXPECT_EQ(ran.error().message(), "sh: context canceled: ");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("ran")));
}

TEST(ExecRunnerTest, ContextEndingDuringStepKillsChildAndGrandchild) {
  base::testing::TempDir dir;
  const std::string pids = dir.Path("pids");
  base::Context context;
  std::jthread cancel([&] {
    // Polls for at most 500 * 10 ms = 5 s. The shell creates the file before it writes to it, so
    // the size is checked: the shortest full line, "1 2\n", has 4 characters.
    for (int i = 0; i < 500 && base::testing::ReadFile(pids).size() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    context.Cancel();
  });
  ExecRunner runner;
  const auto started = std::chrono::steady_clock::now();
  // $$ is the shell and $! the background sleep. The final wait keeps the shell running, so both
  // processes exist when the cancel comes.
  base::Status ran = runner.Run(context, Shell("sleep 30 & echo $$ $! > " + pids + "; wait"));
  // The limit lies well below the 30 s sleep, so a runner that merely waits for the child fails
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_FALSE(ran);
  EXPECT_TRUE(ran.error().Is(base::ContextCanceled()));
  EXPECT_THAT(ran.error().message(), ::testing::StartsWith("sh: "));
  // Both stay 0 if the file can't be read; the check on sleeper then stops the test before process
  // id 0 is looked up.
  pid_t shell = 0, sleeper = 0;
  std::ifstream(pids) >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  // A killed process may need a moment to end, so this allows up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && (Alive(shell) || Alive(sleeper)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(shell));
  EXPECT_FALSE(Alive(sleeper));
}

TEST(ExecRunnerTest, StepsRunFromSeveralTasksAtOnce) {
  ExecRunner runner;
  // Sized before the threads start, so each task writes its own element and the vector never
  // reallocates under them.
  std::vector<StepOutput> outs(4);
  {
    // The jthread destructors join at the end of this block, so the results are read only after
    // every task has finished.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < outs.size(); ++i) {
      tasks.emplace_back([&, i] { outs[i] = runner.Output(base::Context(), Shell("echo " + std::to_string(i))); });
    }
  }
  for (size_t i = 0; i < outs.size(); ++i) {
    EXPECT_THAT(outs[i].status, IsOk());
    EXPECT_EQ(outs[i].output, std::to_string(i) + "\n");
  }
}

TEST(ApplyTest, EmptyPlanCallsNothing) {
  DryRunner dry;
  EXPECT_THAT(Apply(base::Context(), dry, {}), IsOk());
  EXPECT_TRUE(dry.Steps.empty());
}

TEST(ApplyTest, BestEffortFailureIsPassedOver) {
  base::testing::TempDir dir;
  ExecRunner runner;
  // The first step fails with code 3 but is best effort, so the second must still run and the plan
  // succeeds.
  Plan plan = {Shell("exit 3", true), Shell("touch " + dir.Path("second"))};
  EXPECT_THAT(Apply(base::Context(), runner, plan), IsOk());
  EXPECT_TRUE(std::filesystem::exists(dir.Path("second")));
}

TEST(ApplyTest, FailureStopsThePlan) {
  base::testing::TempDir dir;
  ExecRunner runner;
  Plan plan = {Shell("touch " + dir.Path("first")), Shell("echo broken; exit 2"),
               Shell("touch " + dir.Path("third"))};
  // The failed step's own error comes back unchanged, and the step after it is never started.
  EXPECT_THAT(Apply(base::Context(), runner, plan), IsErrorWith("sh: estado de salida 2: broken"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path("first")));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("third")));
}

TEST(ApplyTest, DryRunRecordsEveryField) {
  DryRunner dry;
  Plan plan = {Step{.Name = "nft", .Args = {"delete", "table"}, .BestEffort = true},
               Step{.Name = "nft", .Args = {"-f", "-"}, .Input = "table inet x {\n}\n"}};
  EXPECT_THAT(Apply(base::Context(), dry, plan), IsOk());
  EXPECT_EQ(dry.Steps, plan);
}

TEST(QueryTest, DryRunCannotRead) {
  DryRunner dry;
  // A refused query also leaves no trace in dry.Steps, so a recorded plan holds only steps that
  // were to be run.
  StepOutput out = query(base::Context(), dry, Shell("echo hi"));
  EXPECT_THAT(out.status, IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
  EXPECT_EQ(out.output, "");
  EXPECT_TRUE(dry.Steps.empty());
  EXPECT_TRUE(IsDryRun(dry));
}

TEST(QueryTest, ExecRunnerReturnsOutputAndError) {
  ExecRunner runner;
  // The output is returned next to the error, so a caller can still read what a failing command
  // printed.
  StepOutput out = query(base::Context(), runner, Shell("echo state; exit 1"));
  EXPECT_EQ(out.output, "state\n");
  EXPECT_THAT(out.status, IsErrorWith("sh: estado de salida 1: state"));
  EXPECT_FALSE(IsDryRun(runner));
}

}  // namespace
}  // namespace enforce
