// Test helpers of the agent: an enrolled agent wired to a test console, with
// fixed host facts and a log that keeps its lines. Background work that tests
// start is stopped after the last test (background_testing.h).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/agent/background_testing.h"
#include "internal/agent/client.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/protocol/signed.h"
#include "internal/testconsole/console.h"

namespace agent::testing {

// A small Windows program the hold and launch tests copy under other names.
inline const std::string kHelloProgram = std::string(TESTDATA_DIR) + "/hold/hello.exe";

// Log lines kept for inspection; safe from several tasks.
class LogLines {
 public:
  base::LogFunc Func() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Contains(std::string_view part) const {
    for (const auto& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The state of an agent enrolled with console.
inline State enrolledState(const testconsole::Console& console) {
  State state;
  state.Server = console.URL();
  state.AgentID = console.options().agent_id;
  state.AgentToken = console.options().agent_token;
  state.PublicKeyPEM = console.Key().PublicKeyPEM();
  return state;
}

// Fixed host facts (no removable volumes) and a quick posture report, so
// that cycles run fast and never see the machine's disks.
inline void fakeHost(Agent& agent) {
  agent.env.hostname = [] { return std::string("equipo"); };
  agent.env.osVersion = [] { return std::string("Linux 6"); };
  agent.env.addresses = [] {
    return std::pair(std::vector<std::string>{"192.0.2.10"}, std::vector<std::string>{"02:00:00:00:00:01"});
  };
  agent.env.neighbors = [] { return std::vector<protocol::Neighbor>{}; };
  agent.env.collectPosture = [](const base::Context&) { return protocol::Posture{}; };
  agent.env.executable = [] { return std::optional<std::string>(); };
  agent.env.removableVolumes = [] { return std::vector<std::string>{}; };
}

// An agent of state over runner, its state file at statePath, with fixed
// host facts; null (and a test failure) when it cannot be made.
inline std::unique_ptr<Agent> newAgent(State state, std::string statePath, std::shared_ptr<enforce::Runner> runner) {
  auto made = Agent::New(std::move(state), std::move(statePath), std::move(runner));
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
  if (!made) return nullptr;
  fakeHost(**made);
  return std::move(*made);
}

// An agent of state over runner for platform, its state and hosts files in dir.
inline std::unique_ptr<Agent> platformAgent(State state, const base::testing::TempDir& dir,
                                            std::shared_ptr<enforce::Runner> runner, std::string platform) {
  std::unique_ptr<Agent> agent = newAgent(std::move(state), dir.Path("state.json"), std::move(runner));
  if (!agent) return nullptr;
  agent->Platform = std::move(platform);
  agent->HostsPath = dir.Path("hosts");
  return agent;
}

// An agent enrolled with a console at server that no test starts, over
// runner, for platform, its state file in dir.
inline std::unique_ptr<Agent> offlineAgent(const base::testing::TempDir& dir, std::shared_ptr<enforce::Runner> runner,
                                           std::string platform, std::string server = "https://localhost") {
  State state;
  state.Server = std::move(server);
  state.AgentID = "agent-1";
  state.AgentToken = "token-1";
  state.PublicKeyPEM = testconsole::Signer().PublicKeyPEM();
  return platformAgent(std::move(state), dir, std::move(runner), std::move(platform));
}

// A linux agent enrolled with console, over runner, its state file in dir.
inline std::unique_ptr<Agent> consoleAgent(const testconsole::Console& console, const base::testing::TempDir& dir,
                                           std::shared_ptr<enforce::Runner> runner) {
  return platformAgent(enrolledState(console), dir, std::move(runner), "linux");
}

// text in upper case (ASCII).
inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A signed policy of version with pollSeconds.
inline protocol::Envelope policyEnvelope(const testconsole::Signer& signer, int64_t version, int64_t pollSeconds = 0) {
  protocol::Policy policy{.Kind = "policy", .Version = version};
  policy.Document.PollSeconds = pollSeconds;
  return signer.SealDocument(protocol::kFleetContext, policy);
}

// A signed command for agentID, its argument document args.
inline protocol::Envelope commandEnvelope(const testconsole::Signer& signer, const std::string& id,
                                          const std::string& type, std::optional<std::string> args = std::nullopt,
                                          const std::string& agentID = "agent-1") {
  protocol::Command command{.Kind = "command",
                            .ID = id,
                            .AgentID = agentID,
                            .Type = type,
                            .Args = {std::move(args)},
                            .ExpiresAt = base::Time::Now().Add(std::chrono::hours(1)).UTC()};
  return signer.SealDocument(protocol::kFleetContext, command);
}

}  // namespace agent::testing
