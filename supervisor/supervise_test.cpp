// Running the daemon: how it is started, the owner record, the ways it is
// stopped and how its own end becomes the supervisor's exit status.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"

namespace {

using namespace supervisor_testing;
using namespace std::chrono_literals;

constexpr int kSoftware = 70;
constexpr int kOsError = 71;
constexpr int kIoError = 74;
constexpr int kExecFailed = 127;

// Starts the supervisor with the fake engine and waits until both the engine
// has reported and the owner record exists.
void AwaitRunning(const Workspace& ws) {
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ws.report); })) << "the engine did not start";
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(ws.dir / "owner.json").ends_with("\n"); }));
}

TEST(Supervise, StartsTheEngineAsSpecifiedAndRecordsBothProcesses) {
  Workspace ws;
  Supervisor supervisor(FakeEngineLaunch(ws));
  AwaitRunning(ws);

  auto report = ReadReport(ws.report);
  EXPECT_EQ(report["argc"], "4");
  EXPECT_EQ(report["arg0"], FAKE_ENGINE_PATH);
  EXPECT_EQ(report["arg1"], "--foreground");
  EXPECT_EQ(report["arg2"], "--config-file");
  EXPECT_EQ(report["arg3"], ws.conf.string());
  EXPECT_EQ(report["stdin_null"], "1");
  EXPECT_EQ(report["signals_default"], "1");
  EXPECT_EQ(report["dir_fd_inherited"], "0");
  EXPECT_EQ(report["ppid"], std::to_string(supervisor.pid()));

  fs::path owner = ws.dir / "owner.json";
  EXPECT_EQ(ReadFile(owner), "{\"version\":1,\"supervisorPid\":" + std::to_string(supervisor.pid()) +
                                 ",\"enginePid\":" + report["pid"] + "}\n");
  struct stat owner_stat {};
  ASSERT_EQ(lstat(owner.c_str(), &owner_stat), 0);
  EXPECT_EQ(owner_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(owner_stat.st_uid, geteuid());

  supervisor.CloseInput();
  EXPECT_EQ(supervisor.Wait(), 0);
  EXPECT_FALSE(fs::exists(ws.dir));
  EXPECT_EQ(ReadFile(ws.output), "") << "the supervisor and engine print nothing";
}

struct StopCase {
  std::string name;
  std::function<void(Supervisor&)> stop;
};

class StopTest : public testing::TestWithParam<StopCase> {};

// Every way of asking for a stop sends SIGTERM, then the directory goes.
TEST_P(StopTest, TerminatesEngineAndRemovesDirectory) {
  Workspace ws;
  Supervisor supervisor(FakeEngineLaunch(ws));
  AwaitRunning(ws);
  pid_t engine = std::stoi(ReadReport(ws.report)["pid"]);

  GetParam().stop(supervisor);
  EXPECT_EQ(supervisor.Wait(), 0);
  EXPECT_EQ(ReadFile(ws.report.string() + ".term"), "SIGTERM\n");
  EXPECT_FALSE(ProcessExists(engine));
  EXPECT_FALSE(fs::exists(ws.dir));
  EXPECT_TRUE(fs::exists(ws.base));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StopTest,
    testing::Values(StopCase{"InputClosed", [](Supervisor& s) { s.CloseInput(); }},
                    StopCase{"OneByteOfInput", [](Supervisor& s) { s.WriteInput('x'); }},
                    StopCase{"SigTerm", [](Supervisor& s) { s.Signal(SIGTERM); }},
                    StopCase{"SigInt", [](Supervisor& s) { s.Signal(SIGINT); }},
                    StopCase{"SigHup", [](Supervisor& s) { s.Signal(SIGHUP); }}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(Supervise, EngineIgnoringSigTermIsKilledAfterItsGrace) {
  Workspace ws;
  Supervisor supervisor(FakeEngineLaunch(ws, "ignore-term"));
  AwaitRunning(ws);
  pid_t engine = std::stoi(ReadReport(ws.report)["pid"]);

  auto asked = std::chrono::steady_clock::now();
  supervisor.CloseInput();
  EXPECT_EQ(supervisor.Wait(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 900ms) << "killed before the grace period";
  EXPECT_FALSE(ProcessExists(engine));
  EXPECT_FALSE(fs::exists(ws.dir));
}

struct OutcomeCase {
  std::string name;
  std::string mode;
  int want;
};

class EngineOutcomeTest : public testing::TestWithParam<OutcomeCase> {};

// The daemon ending by itself decides the status once the directory is gone.
TEST_P(EngineOutcomeTest, BecomesExitStatusAfterRemoval) {
  Workspace ws;
  Launch launch = FakeEngineLaunch(ws, GetParam().mode);
  Supervisor supervisor(launch);  // input stays open: the engine ends first
  EXPECT_EQ(supervisor.Wait(), GetParam().want);
  EXPECT_FALSE(fs::exists(ws.dir));
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineOutcomeTest,
    testing::Values(OutcomeCase{"ExitZero", "exit:0", 0}, OutcomeCase{"ExitThree", "exit:3", 3},
                    OutcomeCase{"Exit255", "exit:255", 255},
                    OutcomeCase{"KilledBySignal", "signal:10", kSoftware}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(Supervise, MissingExecutableGives127AfterRemoval) {
  Workspace ws;
  Launch launch = FakeEngineLaunch(ws);
  launch.args[0] = (ws.base / "no-such-engine").string();
  Supervisor supervisor(launch);
  EXPECT_EQ(supervisor.Wait(), kExecFailed);
  EXPECT_FALSE(fs::exists(ws.dir));
}

// A parent that ignores SIGCHLD passes that on; the daemon's status must
// still be collected rather than reaped away by the kernel.
TEST(Supervise, InheritedIgnoredSigChldDoesNotHideTheStatus) {
  Workspace ws;
  Launch launch = FakeEngineLaunch(ws, "exit:3");
  launch.ignore_sigchld = true;
  Supervisor supervisor(launch);
  EXPECT_EQ(supervisor.Wait(), 3);
  EXPECT_FALSE(fs::exists(ws.dir));
}

TEST(Supervise, FailedProcessCreationGives71AndLeavesDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user with no process allowance";
  Workspace ws;
  ASSERT_EQ(chown(ws.dir.c_str(), kOtherUser, kOtherGroup), 0);
  ASSERT_EQ(chown(ws.conf.c_str(), kOtherUser, kOtherGroup), 0);
  Launch launch = OtherUserLaunch(ws);
  launch.forbid_new_processes = true;
  EXPECT_EQ(RunToEnd(launch), kOsError);
  EXPECT_TRUE(fs::exists(ws.conf));
  EXPECT_FALSE(fs::exists(ws.dir / "owner.json"));
}

struct OwnerCase {
  std::string name;
  std::function<void(Workspace&)> plant;
};

class OwnerRecordFailureTest : public testing::TestWithParam<OwnerCase> {};

// Without its record the daemon must not keep running: it is stopped at
// once, the directory removed, and the status is 74.
TEST_P(OwnerRecordFailureTest, StopsEngineAndGives74) {
  Workspace ws;
  GetParam().plant(ws);
  Supervisor supervisor(FakeEngineLaunch(ws));  // input stays open
  EXPECT_EQ(supervisor.Wait(), kIoError);
  // SIGKILL comes a second after SIGTERM: the engine's process, stopped
  // right after its creation, must not have missed the SIGTERM.
  EXPECT_LT(supervisor.elapsed(), 900ms);
  EXPECT_FALSE(fs::exists(ws.dir));
  EXPECT_FALSE(fs::exists(ws.base / "target")) << "the planted link was followed";
  if (fs::exists(ws.report)) {
    EXPECT_FALSE(ProcessExists(std::stoi(ReadReport(ws.report)["pid"])));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OwnerRecordFailureTest,
    testing::Values(OwnerCase{"ExistingFile",
                              [](Workspace& ws) { WriteFile(ws.dir / "owner.json", "{}\n"); }},
                    OwnerCase{"DanglingLink",
                              [](Workspace& ws) {
                                fs::create_symlink(ws.base / "target", ws.dir / "owner.json");
                              }}),
    [](const testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

}  // namespace
