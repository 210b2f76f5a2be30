// One agent of the suite: a test console on the console's address, a state
// folder of its own, and the program started as a child in the agent's
// namespace. Flows drive it through the console and read what the console
// recorded and what is on disk.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_testing.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/protocol/policy.h"
#include "internal/protocol/records.h"
#include "internal/testconsole/console.h"
#include "sandbox_testing.h"

namespace e2e {

using namespace std::chrono_literals;

inline testconsole::Options ConsoleOptions() {
  testconsole::Options options;
  options.names = {kConsoleName};
  options.address = kConsoleAddress;
  return options;
}

class Suite {
 public:
  Suite() : console_(ConsoleOptions()) { TrustConsole(console_); }
  ~Suite() {
    if (run_) Stop(SIGTERM);
  }

  testconsole::Console& console() { return console_; }
  const base::testing::TempDir& dir() const { return *dir_; }
  std::string StatePath() const { return dir_->Path("agent/state.json"); }

  // Stops the agent and moves to a fresh state folder, for a step that the
  // state's own waits would hold back.
  void Renew() {
    if (run_) {
      EXPECT_EQ(Stop(SIGTERM), 0);
    }
    dir_ = std::make_unique<base::testing::TempDir>("vantor-e2e-agent");
  }

  // The program with args, run to its end inside the agent's namespace.
  base::RunOutput Program(std::vector<std::string> args) const {
    args.insert(args.begin(), kProgram);
    const std::vector<base::EnvChange> env = {{"VANTOR_ENROLL_TOKEN", std::nullopt},
                                              {"VANTOR_UNINSTALL_CODE", std::nullopt},
                                              {"VANTOR_AGENT_CHILD", std::nullopt}};
    return base::Run(base::Context(), {.argv = InAgentNamespace(std::move(args)), .env = env},
                     {.capture = base::Capture::kSeparate});
  }

  base::RunOutput Enroll(const std::string& token) const {
    return Program({"enroll", "--state", StatePath(), "--server", console_.URL(), "--token", token});
  }

  // Enrols, starts "run" and waits for its first check-in.
  void EnrolAndStart(const std::string& token = "e2e-enrol-token") {
    const size_t checkins = console_.Requests("/v1/fleet/checkin").size();
    auto enrolled = Enroll(token);
    ASSERT_EQ(clitest::ExitCode(enrolled), 0) << enrolled.err;
    Start();
    ASSERT_TRUE(console_.AwaitRequests("/v1/fleet/checkin", checkins + 1, 30s));
  }

  // Starts "run" in the background.
  void Start() {
    ASSERT_FALSE(run_) << "already running";
    std::vector<std::string> argv = InAgentNamespace({kProgram, "run", "--state", StatePath()});
    run_ = std::make_unique<clitest::Started>(logs_, argv, std::vector<base::EnvChange>{}, false, false);
  }

  // Sends sig to "run" and gives its exit status.
  int Stop(int sig) {
    if (!run_) return -1;
    const int status = run_->Stop(sig);
    earlierLogs_ += run_->Log();
    run_.reset();
    return status;
  }

  // The standard error of every start so far.
  std::string Log() const { return earlierLogs_ + (run_ ? run_->Log() : ""); }

  // Wakes the agent about once a second until check holds; false after limit.
  bool Until(const std::function<bool()>& check, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!check()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      console_.Wake("e2e");
      std::this_thread::sleep_for(1s);
    }
    return true;
  }

  // The check-ins received, parsed.
  std::vector<protocol::Checkin> Checkins() const {
    std::vector<protocol::Checkin> out;
    for (const auto& request : console_.Requests("/v1/fleet/checkin")) {
      protocol::Checkin checkin;
      if (base::json::Unmarshal(request.body, checkin)) out.push_back(std::move(checkin));
    }
    return out;
  }

  // Every event of every check-in, in order.
  std::vector<protocol::Event> Events() const {
    std::vector<protocol::Event> out;
    for (const auto& checkin : Checkins()) out.insert(out.end(), checkin.Events.begin(), checkin.Events.end());
    return out;
  }
  std::vector<protocol::Event> EventsOf(const std::string& kind) const {
    std::vector<protocol::Event> out;
    for (auto& event : Events()) {
      if (event.Kind == kind) out.push_back(std::move(event));
    }
    return out;
  }
  std::optional<protocol::Event> Event(const std::string& kind) const {
    auto found = EventsOf(kind);
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  // Whether an event of kind with this summary was reported.
  bool Reported(const std::string& kind, const std::string& summary) const {
    for (const auto& event : EventsOf(kind)) {
      if (event.Summary == summary) return true;
    }
    return false;
  }
  // The last check-in received; empty before the first.
  protocol::Checkin LastCheckin() const {
    auto checkins = Checkins();
    return checkins.empty() ? protocol::Checkin{} : checkins.back();
  }

  // The reported result of the command id.
  std::optional<protocol::Result> Result(const std::string& id) const {
    for (const auto& checkin : Checkins()) {
      for (const auto& result : checkin.Results) {
        if (result.ID == id) return result;
      }
    }
    return std::nullopt;
  }

  // Queues a check-in answer and wakes the agent to fetch it.
  void Answer(const protocol::CheckinReply& reply) {
    console_.QueueCheckin(reply);
    console_.Wake("e2e");
  }

  // A policy of version that quarantines, judges with the engine and leaves
  // USB storage alone, signed by the console's key.
  protocol::Envelope Policy(int64_t version, const std::function<void(protocol::PolicyDocument&)>& change = {}) const {
    protocol::Policy policy{.Kind = "policy", .Version = version};
    policy.Document.Engine.Mode = "enforce";
    policy.Document.Scan.Quarantine = true;
    policy.Document.Devices.USBStorage = "allow";
    if (change) change(policy.Document);
    return console_.Key().SealDocument(protocol::kFleetContext, policy);
  }

  // Sends policy and waits until a check-in reports its version.
  bool Apply(const protocol::Envelope& policy, int64_t version) {
    Answer({.Policy = policy});
    return Until([&] { return LastCheckin().PolicyVersion == version; });
  }

  // A command for this agent signed by the console's key.
  protocol::Envelope Command(const std::string& id, const std::string& type, std::optional<std::string> args = {},
                             base::Time expires = base::Time::Now().Add(std::chrono::hours(1))) const {
    return CommandFor(console_.Key(), console_.options().agent_id, id, type, std::move(args), expires);
  }
  static protocol::Envelope CommandFor(const testconsole::Signer& key, const std::string& agent, const std::string& id,
                                       const std::string& type, std::optional<std::string> args, base::Time expires) {
    protocol::Command command{.Kind = "command",
                              .ID = id,
                              .AgentID = agent,
                              .Type = type,
                              .Args = {std::move(args)},
                              .ExpiresAt = expires.UTC()};
    return key.SealDocument(protocol::kFleetContext, command);
  }

  // What a failure prints: the requests the console recorded and the log.
  std::string Report() const {
    std::string text = "console requests:\n";
    for (const auto& request : console_.Requests()) {
      text += request.method + " " + request.target + " " + request.body.substr(0, 600) + "\n";
    }
    return text + "agent log:\n" + Log();
  }

 private:
  // The link at this version that trusts the test keys.
  static constexpr char kProgram[] = AGENT_TESTKEY_PATH;
  testconsole::Console console_;
  std::unique_ptr<base::testing::TempDir> dir_ = std::make_unique<base::testing::TempDir>("vantor-e2e-agent");
  base::testing::TempDir logs_{"vantor-e2e-log"};
  std::string earlierLogs_;
  std::unique_ptr<clitest::Started> run_;
};

// Prints one line per case with its name and seconds, and on failure the
// console's requests and the agent's log.
class Timed : public ::testing::Test {
 protected:
  virtual const Suite* suite() const = 0;
  void SetUp() override { started_ = std::chrono::steady_clock::now(); }
  void TearDown() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    std::printf("%s.%s %.1f s%s\n", info->test_suite_name(), info->name(), seconds, HasFailure() ? " FAILED" : "");
    if (HasFailure() && suite()) std::printf("%s failed\n%s\n", info->name(), suite()->Report().c_str());
    std::fflush(stdout);
  }

 private:
  std::chrono::steady_clock::time_point started_;
};

}  // namespace e2e
