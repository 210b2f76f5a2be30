/*
 * Exercises the agent's run loop and the decisions around it: retry delays, the continuity check,
 * permission to remove, and the exchange with a console. The first tests call single functions
 * without starting the loop and set the clock, boot time, executable or random draw through env.
 * The RunTest group starts a test console, runs Agent::Run on its own thread and judges it by the
 * requests received, the log lines, the saved state and the final status. That thread owns the
 * agent while it runs, so those tests read agent_->State after Stop has joined it. Tests on a
 * manual clock wait until the agent's tasks are asleep before they advance it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/detect/canaries.h"

namespace agent {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An agent with an empty state for tests that call its methods directly and read the outcome from
// memory; the state path names a folder that is not expected to exist.
std::unique_ptr<Agent> idleAgent() {
  return testing::newAgent(State{}, "/nonexistent/state.json", std::make_shared<enforce::DryRunner>());
}

// The delay is 1 s doubled per failure, times a random factor from 0.8 to 1.2. Six failures give
// 32 s, so 25.6 to 38.4 s. Seven would give 64 s: the cap of 60 s applies before the factor, hence
// 48 s at the low end, and again after it, hence 60 s and not 72 s at the high end.
TEST(RetryAfter, DoublesThenCaps) {
  auto agent = idleAgent();
  struct Case {
    int failures;
    double low, high;  // seconds, for the smallest and the largest random draw
  };
  for (const Case& c : {Case{1, 0.8, 1.2}, Case{2, 1.6, 2.4}, Case{3, 3.2, 4.8}, Case{4, 6.4, 9.6},
                        Case{6, 25.6, 38.4}, Case{7, 48, 60}, Case{30, 48, 60}}) {
    agent->env.random = [] { return 0.0; };
    EXPECT_DOUBLE_EQ(std::chrono::duration<double>(agent->retryAfter(c.failures)).count(), c.low) << c.failures;
    // The largest draw stays just below 1, so the result falls a hair short of the upper bound and
    // is compared with a tolerance.
    agent->env.random = [] { return 0.999999999; };
    EXPECT_NEAR(std::chrono::duration<double>(agent->retryAfter(c.failures)).count(), c.high, 1e-6) << c.failures;
  }
}

// Holds the clock and the boot time in members that the env callbacks read at call time, so a test
// can change them between two calls of checkContinuity. By default the machine booted 24 hours
// ago, which rules out a reboot as the reason for a shorter gap.
class ContinuityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = idleAgent();
    now_ = base::Time::Unix(1800000000).UTC();
    agent_->env.now = [this] { return now_; };
    agent_->env.bootTime = [this] { return boot_; };
    boot_ = now_.Add(-24h);
  }
  // The summaries in the order the events were queued, so that one comparison checks their text,
  // order and number.
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const auto& event : agent_->State.Pending) out.push_back(event.Summary);
    return out;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  base::Time now_, boot_;
};

TEST_F(ContinuityTest, StoppedWithoutReboot) {
  // Last seen 10 minutes ago on a machine up for 24 hours: the machine kept running while the
  // agent did not, and the gap is reported as 600 seconds.
  agent_->State.AliveAt = now_.Add(-10min);
  agent_->checkContinuity();
  ASSERT_THAT(Summaries(), ElementsAre("El agente estuvo detenido 10m0s sin que el equipo se reiniciara"));
  const auto& event = agent_->State.Pending[0];
  EXPECT_EQ(event.Kind, "agent.stopped");
  EXPECT_EQ(event.Severity, "low");
  EXPECT_EQ(event.Technique, "T1562.001");
  EXPECT_EQ(base::json::Marshal(event.Details), R"({"seconds":600})");

  // Tamper protection raises the severity.
  agent_->State.Pending.clear();
  agent_->State.Policy = protocol::Policy{.Kind = "policy"};
  agent_->State.Policy->Document.Tamper.Enabled = true;
  // AliveAt is unchanged since the first call, so this one expects the same gap to be found again:
  // checkContinuity must not move AliveAt itself.
  agent_->checkContinuity();
  ASSERT_EQ(agent_->State.Pending.size(), 1u);
  EXPECT_EQ(agent_->State.Pending[0].Severity, "high");
}

// Three gaps that must stay silent: one of 90 seconds, one with a boot after the last sign of
// life, and a state that holds no last sign of life.
TEST_F(ContinuityTest, ShortStopsAndReboots) {
  agent_->State.AliveAt = now_.Add(-90s);
  agent_->checkContinuity();
  boot_ = now_.Add(-1min);  // restarted while the agent was down
  agent_->State.AliveAt = now_.Add(-3h);
  agent_->checkContinuity();
  agent_->State.AliveAt = {};
  agent_->checkContinuity();
  EXPECT_TRUE(agent_->State.Pending.empty());

  // boot_ is one minute before now_ by this point, so an hour earlier puts the boot 61 minutes
  // back, ahead of the last sign of life. The gap of 121 s exceeds three intervals of 30 s (90 s)
  // but not three of 60 s (180 s).
  EXPECT_TRUE(stoppedOnPurpose(now_.Add(-121s), boot_.Add(-1h), now_, 30s));
  EXPECT_FALSE(stoppedOnPurpose(now_.Add(-121s), boot_.Add(-1h), now_, 60s));  // 3 × 60 s
  // Without a known boot time a reboot cannot be ruled out, so even a gap of an hour is not called
  // a stop on purpose.
  EXPECT_FALSE(stoppedOnPurpose(now_.Add(-1h), base::Time(), now_, 30s));
}

TEST_F(ContinuityTest, ChangedExecutable) {
  const std::string exe = dir_.Write("vantor-agent", "binario nuevo", 0755);
  agent_->env.executable = [exe] { return std::optional(exe); };
  // The recorded version equals the running one while the recorded hash does not fit the file:
  // that pairing is what tells a replaced binary from an update.
  agent_->State.SelfVersion = agent_->Version;
  agent_->State.SelfHash = std::string(64, '0');
  agent_->checkContinuity();
  // AliveAt is unset here, so no event about a stop can mix with this one.
  ASSERT_THAT(Summaries(), ElementsAre("El binario del agente cambió sin una actualización"));
  const std::string hash = base::json::Marshal(agent_->State.Pending[0].Details);
  EXPECT_THAT(hash, HasSubstr(exe));
  EXPECT_EQ(agent_->State.SelfHash.size(), 64u);

  // Recorded now: the same binary raises nothing; a release (another version) neither.
  agent_->State.Pending.clear();
  agent_->checkContinuity();
  agent_->State.SelfVersion = "0.0.1";
  agent_->State.SelfHash = std::string(64, '0');
  agent_->checkContinuity();
  EXPECT_TRUE(agent_->State.Pending.empty());
  // After an update the new version is recorded, so later starts compare against it.
  EXPECT_EQ(agent_->State.SelfVersion, agent_->Version);
}

// The state tightens step by step: without a policy, or with one that leaves tamper protection
// off, an empty code is enough; once protection is on, a code sealed by the console key is
// required.
TEST(AuthorizeRemoval, Cases) {
  testconsole::Signer key(3);
  State state;
  state.AgentID = "agent-1";
  state.PublicKeyPEM = key.PublicKeyPEM();
  EXPECT_THAT(AuthorizeRemoval(state, ""), IsOk());
  state.Policy = protocol::Policy{.Kind = "policy"};
  EXPECT_THAT(AuthorizeRemoval(state, ""), IsOk());
  state.Policy->Document.Tamper.Enabled = true;
  EXPECT_THAT(AuthorizeRemoval(state, ""), IsErrorWith("la política exige un código de desinstalación de la consola"));
  // Builds a code as payload, dot, signature. It is sealed with the key whose public half is in
  // the state and expires in an hour, so the agent ID is the one thing that varies between calls.
  const auto code = [&](const std::string& agentID) {
    const std::string json = R"({"kind":"uninstall","agentId":")" + agentID + R"(","expiresAt":")" +
                             base::Time::Now().Add(1h).UTC().Format() + R"("})";
    auto envelope = key.Seal(protocol::kFleetContext, json);
    return envelope.Payload + "." + envelope.Signature;
  };
  EXPECT_THAT(AuthorizeRemoval(state, code("agent-1")), IsOk());
  // The signature and expiry are valid here, so the refusal can come from the agent ID alone.
  EXPECT_THAT(AuthorizeRemoval(state, code("agent-2")), IsErrorWith("el código es para otro equipo"));
  EXPECT_THAT(AuthorizeRemoval(state, "sinpunto"), IsErrorWith("código mal formado"));
}

// Run against the test console with the real clock and short intervals.
class RunTest : public ::testing::Test {
 protected:
  // The CA file is set through a free function, outside any one agent, so TearDown clears it again
  // for the tests that follow.
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    console_ = std::make_unique<testconsole::Console>(testconsole::Options{.wait_limit = 300ms});
    SetConsoleCAFile(console_->CAFile());
  }
  void TearDown() override {
    // A test that ended early on a failed assertion may have left the loop running, and it must be
    // joined before the members it uses are destroyed.
    Stop();
    SetConsoleCAFile("");
  }

  // The agent of state, its log kept in log_.
  void Make(State state) {
    agent_ = testing::newAgent(std::move(state), dir_.Path("agent/state.json"), std::make_shared<enforce::DryRunner>());
    ASSERT_NE(agent_, nullptr);
    agent_->Log = log_.Func();
  }
  // Changes to env, intervals or Log belong before this call, because from here on the loop reads
  // them from another thread.
  void Launch() {
    runner_ = std::jthread([this] { result_ = agent_->Run(context_); });
  }
  // Runs the agent of state with short back-off and live-channel pauses.
  void Start(State state) {
    // A fatal assertion inside Make returns from Make alone; without this check Launch would run a
    // null agent.
    ASSERT_NO_FATAL_FAILURE(Make(std::move(state)));
    agent_->intervals.backoffBase = 20ms;
    agent_->intervals.backoffMax = 100ms;
    agent_->intervals.liveShort = 50ms;
    Launch();
  }
  // Cancels, joins, then returns what Run returned. The join is what makes result_ readable from
  // the test's thread. A second call finds nothing to join and returns the same status, so
  // TearDown may call it after a test already has.
  base::Status Stop() {
    context_.Cancel();
    if (runner_.joinable()) runner_.join();
    return result_;
  }

  base::testing::TempDir dir_;
  testing::LogLines log_;
  std::unique_ptr<testconsole::Console> console_;
  std::unique_ptr<Agent> agent_;
  base::Context context_;
  base::Status result_;
  // Declared last so that it is destroyed, and thereby joined, first, while the agent, context and
  // result it uses still exist.
  std::jthread runner_;
};

TEST_F(RunTest, EndingTheWorkEndsASlowPostureCommandAtOnce) {
  // Stand-ins for the posture commands that hang until they are killed.
  const std::string started = dir_.Path("started");
  for (const char* name :
       {"apt-get", "dnf", "dpkg-query", "rpm", "lsblk", "ss", "netstat", "lsof", "sshd", "sysctl", "systemctl"}) {
    // The script writes its own process ID and then replaces itself with sleep by exec, so the
    // recorded ID is that of the process that hangs.
    dir_.Write(std::string("tools/") + name, "#!/bin/sh\necho $$ >> " + started + "\nexec sleep 300\n", 0755);
  }
  const char* path = std::getenv("PATH");
  base::testing::ScopedEnv tools("PATH", dir_.Path("tools") + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_NO_FATAL_FAILURE(Make(testing::enrolledState(*console_)));
  auto plain = Agent::New(State{}, dir_.Path("plain/state.json"), std::make_shared<enforce::DryRunner>());
  ASSERT_TRUE(plain.has_value());
  // The agent from testing::newAgent has its own collectPosture, so the one that starts commands
  // is borrowed from an agent built by Agent::New.
  agent_->env.collectPosture = (*plain)->env.collectPosture;  // the real collector
  Launch();
  ASSERT_TRUE(base::testing::Eventually([&] { return !base::testing::ReadFile(started).empty(); }, 30s));
  // Several commands may have written a line; stoi stops at the first line break and yields the
  // first ID.
  const pid_t command = std::stoi(base::testing::ReadFile(started));

  // The promise gives the stop a time limit, which a plain join could not. Dropping the agent is
  // inside the timed part, since its destructor may have to wait for tasks too.
  std::promise<void> ended;
  std::jthread stopping([&] {
    (void)Stop();
    agent_.reset();
    ended.set_value();
  });
  // The command would hold the agent for its whole time limit (60 s).
  EXPECT_EQ(ended.get_future().wait_for(20s), std::future_status::ready);
  // Signal 0 sends nothing and just asks whether the process exists. A child that exited but was
  // not waited for still counts as existing, so this also checks that it was reaped.
  EXPECT_TRUE(base::testing::Eventually([&] { return ::kill(command, 0) != 0; }, 10s));
}

TEST_F(RunTest, RefusalEndsRun) {
  State state = testing::enrolledState(*console_);
  state.AgentToken = "revocado";
  Start(state);
  // Nothing cancels the context here: Run has to return by itself once the console refuses the
  // token, or this join would not end.
  runner_.join();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(IsDenied(result_.error()));
}

TEST_F(RunTest, ReportsInterruptedScans) {
  State state = testing::enrolledState(*console_);
  // A scan command left in the saved state means the previous run ended before its result was
  // handled. The first check-in must report it as failed, and the list must then be empty so that
  // it is not reported twice.
  state.Scanning = {"scan-7"};
  Start(state);
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 1));
  EXPECT_THAT(Stop(), IsErrorWith("context canceled"));
  protocol::Checkin first;
  ASSERT_THAT(base::json::Unmarshal(console_->Requests("/v1/fleet/checkin")[0].body, first), IsOk());
  ASSERT_EQ(first.Results.size(), 1u);
  EXPECT_EQ(first.Results[0], (protocol::Result{.ID = "scan-7", .OK = false,
                                                .Message = "El escaneo se interrumpió porque el agente se reinició"}));
  EXPECT_TRUE(agent_->State.Scanning.IsNil());
}

TEST_F(RunTest, BacksOffAfterFailures) {
  console_->Stand("/v1/fleet/checkin", {.status = 500, .body = "caída"});
  Start(testing::enrolledState(*console_));
  // The fourth request comes after the third wait, so the log line for attempt 3 is already
  // written.
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 4));
  Stop();
  EXPECT_TRUE(log_.Contains("sin conexión (intento 1, siguiente en "));
  EXPECT_TRUE(log_.Contains("sin conexión (intento 3, siguiente en "));
  EXPECT_TRUE(log_.Contains("): HTTP 500: caída"));
}

// Four failed cycles in a row wait 1, 2, 4 and 8 s (the random factor held
// at its middle), measured on a manual clock.
TEST_F(RunTest, BackOffDoublesOnTheClock) {
  // The 404 on the live channel keeps that task resting, so it stays a steady sleeper on the
  // manual clock. The intervals are not shortened here, as Launch is called without Start.
  console_->Stand("/v1/fleet/checkin", {.status = 500, .body = "caída"});
  console_->Stand("/v1/fleet/wait", {.status = 404});
  auto clock = std::make_shared<base::ManualClock>();
  ASSERT_NO_FATAL_FAILURE(Make(testing::enrolledState(*console_)));
  agent_->env.clock = clock;
  agent_->env.random = [] { return 0.5; };
  Launch();

  // The ticker, the wait between cycles and the resting live channel.
  constexpr size_t kSleepers = 3;
  std::vector<double> arrivals;
  size_t seen = 0;
  // Five arrivals give four gaps that add up to 15 s, or 150 steps of 0.1 s, so 200 steps leave
  // room.
  for (int step = 0; step < 200 && arrivals.size() < 5; ++step) {
    // Once all three sleep, the work set off by the previous step is done and its request can be
    // counted at the right step.
    clock->AwaitSleepers(kSleepers);
    const size_t now = console_->Requests("/v1/fleet/checkin").size();
    for (; seen < now; ++seen) arrivals.push_back(step * 0.1);
    clock->Advance(100ms);
    // A short real pause lets the woken tasks leave their sleep before the next round counts
    // sleepers.
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(arrivals.size(), 5u);
  const double expected[] = {1, 2, 4, 8};
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(arrivals[i + 1] - arrivals[i], expected[i], 0.25) << i;
}

// Without a live channel the agent asks again after 15 minutes and keeps
// checking in by its poll delay meanwhile.
TEST_F(RunTest, NoLiveChannelAsksAgainLater) {
  console_->Stand("/v1/fleet/wait", {.status = 404});
  console_->Stand("/v1/fleet/checkin", {.body = R"({"pollSeconds":120})"});
  auto clock = std::make_shared<base::ManualClock>();
  ASSERT_NO_FATAL_FAILURE(Make(testing::enrolledState(*console_)));
  agent_->env.clock = clock;
  Launch();

  for (int minute = 1; minute <= 16; ++minute) {
    clock->AwaitSleepers(3);
    clock->Advance(1min);
    std::this_thread::sleep_for(5ms);
    clock->AwaitSleepers(3);
    const size_t waits = console_->Requests("/v1/fleet/wait").size();
    // The first request is sent at the start and the next after 15 minutes, so the count is 1 up
    // to minute 14 and 2 from minute 15.
    EXPECT_EQ(waits, minute < 15 ? 1u : 2u) << minute;
  }
  // A poll of 120 s over 16 minutes gives about eight check-ins after the first one.
  EXPECT_GE(console_->Requests("/v1/fleet/checkin").size(), 8u);
  EXPECT_TRUE(log_.Contains("la consola no ofrece canal en vivo: queda el sondeo y se vuelve a intentar en 15m0s"));
}

TEST_F(RunTest, LiveWakeUp) {
  Start(testing::enrolledState(*console_));
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 1));
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/wait", 1));
  // The regular delay is 30 s: only the wake-up can bring a second check-in.
  console_->Wake("policy");
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 2, 5s));
  EXPECT_TRUE(log_.Contains("la consola avisó: policy"));
  // A wait sent from now on tells the console the agent already woke for version 0.
  const size_t before = console_->Requests("/v1/fleet/wait").size();
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/wait", before + 1, 5s));
  const auto waits = console_->Requests("/v1/fleet/wait");
  // The first wait went out before the wake-up, so it still asks to be told about the policy.
  EXPECT_EQ(waits[0].body, R"({"policyVersion":0,"ignorePolicy":false})");
  EXPECT_EQ(waits.back().body, R"({"policyVersion":0,"ignorePolicy":true})");
  EXPECT_EQ(waits.back().Header("Authorization"), "Agent token-1");
}

// A poll beyond what the clock holds waits as long as it can: the live
// channel keeps asking while the agent does not check in again.
TEST_F(RunTest, HugePollWaitsInsteadOfLooping) {
  // This many seconds is 9223372037000000000 ns, just above 9223372036854775807, the largest
  // signed 64-bit value. A wrapped product would be negative, and the delay would be over at once.
  console_->Stand("/v1/fleet/checkin", {.body = R"({"pollSeconds":9223372037})"});
  Start(testing::enrolledState(*console_));
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 1));
  const size_t waits = console_->Requests("/v1/fleet/wait").size();
  // Three further waits give a looping agent time to show a second check-in.
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/wait", waits + 3));
  EXPECT_EQ(console_->Requests("/v1/fleet/checkin").size(), 1u);
}

// The events of the check-ins received so far.
std::vector<protocol::Event> sentEvents(const testconsole::Console& console) {
  std::vector<protocol::Event> events;
  for (const auto& request : console.Requests("/v1/fleet/checkin")) {
    protocol::Checkin checkin;
    // A body that does not parse is left out instead of failing the test, as this is called again
    // and again while polling.
    if (!base::json::Unmarshal(request.body, checkin)) continue;
    events.insert(events.end(), checkin.Events.begin(), checkin.Events.end());
  }
  return events;
}

// Under a poll of ten minutes the decoys of a new policy are written on the
// one-second tick, and a deleted one is reported at once, not at the next poll.
TEST_F(RunTest, DecoyAlarmCutsALongPoll) {
  const std::string folder = dir_.Path("decoys");
  fs::create_directories(folder);
  protocol::Policy policy{.Kind = "policy", .Version = 1};
  policy.Document.PollSeconds = 600;
  policy.Document.Ransomware.CanaryDirs = {folder};
  policy.Document.Devices.USBStorage = "allow";
  // The queued answer serves the first check-in and brings the policy; the standing one serves
  // those after it with the same poll of 600 s.
  console_->QueueCheckin(
      {.Policy = console_->Key().SealDocument(protocol::kFleetContext, policy), .PollSeconds = 600});
  console_->Stand("/v1/fleet/checkin", {.body = R"({"pollSeconds":600})"});
  Start(testing::enrolledState(*console_));

  const std::string decoy = folder + "/" + detect::kDecoyName;
  ASSERT_TRUE(base::testing::Eventually([&] { return fs::exists(decoy); })) << "no decoy written";
  // Waiting for this check-in before deleting the decoy keeps the alarm from travelling on a
  // request that was due anyway.
  ASSERT_TRUE(console_->AwaitRequests("/v1/fleet/checkin", 2));  // the one after the policy
  fs::remove(decoy);
  const auto alarm = [&] {
    for (const auto& event : sentEvents(*console_)) {
      if (event.Kind == "ransomware.canary") return true;
    }
    return false;
  };
  ASSERT_TRUE(base::testing::Eventually(alarm)) << "the deleted decoy was not reported";
  EXPECT_TRUE(base::testing::Eventually([&] { return fs::exists(decoy); })) << "the decoy was not written again";
}

// A stop while a console scan walks a large tree ends the agent promptly: the
// scan is cut short and its result dropped, never waited for.
TEST_F(RunTest, StopDoesNotWaitForARunningScan) {
  protocol::Policy policy{.Kind = "policy", .Version = 1};
  policy.Document.Engine.Mode = "report";  // every file judged, with the background pauses
  policy.Document.Devices.USBStorage = "allow";
  protocol::Command scan{.Kind = "command", .ID = "s1", .AgentID = "agent-1", .Type = "scan_path",
                         .Args = {R"({"path":"/usr"})"}, .ExpiresAt = base::Time::Now().Add(1h).UTC()};
  const auto& key = console_->Key();
  console_->QueueCheckin({.Commands = {key.SealDocument(protocol::kFleetContext, scan)},
                          .Policy = key.SealDocument(protocol::kFleetContext, policy)});
  Start(testing::enrolledState(*console_));
  const std::string statePath = dir_.Path("agent/state.json");
  // Reads the saved file, since the loop's thread owns the state in memory. It also shows that a
  // running command is on disk before it ends, which the report of interrupted scans after a
  // restart relies on.
  ASSERT_TRUE(base::testing::Eventually([&] {
    auto saved = Load(statePath);
    return saved && saved->Scanning.size() == 1;
  })) << "the scan did not start";

  EXPECT_THAT(Stop(), IsErrorWith("context canceled"));
  // Still running when the stop came: no check-in carried its result.
  for (const auto& request : console_->Requests("/v1/fleet/checkin")) {
    ASSERT_EQ(request.body.find(R"("id":"s1")"), std::string::npos) << "the scan ended before the stop";
  }
  // Destroying the agent asks the scan task to stop and joins it, so a scan that ignored the stop
  // would show up here as a time-out.
  std::atomic<bool> dropped = false;
  std::jthread dropper([&] {
    agent_.reset();
    dropped = true;
  });
  EXPECT_TRUE(base::testing::Eventually([&] { return dropped.load(); }, 20s)) << "the agent waited for its scan";
}

TEST_F(RunTest, WithoutConsoleNothingIsContacted) {
  Start(State{});
  std::this_thread::sleep_for(300ms);
  // This status shows that Run was still going until cancelled: lacking a console is not a reason
  // for it to return.
  EXPECT_THAT(Stop(), IsErrorWith("context canceled"));
  EXPECT_TRUE(console_->Requests().empty());
}

}  // namespace
}  // namespace agent
