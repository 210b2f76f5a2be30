// Signed policies and commands from the test console, through whole cycles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "internal/agent/agent_testing.h"
#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using base::testing::IsOk;

TEST(CommandsCycleTest, PolicyAndCommandsAppliedAndReported) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto runner = std::make_shared<enforce::testing::ScriptedRunner>();
  auto made = testing::consoleAgent(console, dir, runner);
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;
  std::vector<std::string> hardened;
  // The recorder stands in for real hardening: it notes the check's name and reports success, so
  // the c2 result can be compared without touching the computer.
  agent.env.harden = [&](const std::string& check, bool) -> base::Status {
    hardened.push_back(check);
    return {};
  };

  protocol::Policy policy{.Kind = "policy", .Version = 3};
  policy.Document.Firewall.Rules = {{.Direction = "in", .Action = "deny", .Protocol = "tcp", .Port = 23}};
  policy.Document.Devices.USBStorage = "block";
  const auto& key = console.Key();
  // Policy and commands come in one answer; the cycle applies the policy first and then the
  // commands in list order. c3 names pid 1, which is protected, and c4 carries parameters that are
  // not valid JSON.
  console.QueueCheckin({.Commands = {testing::commandEnvelope(key, "c1", "isolate"),
                                     testing::commandEnvelope(key, "c2", "harden", R"({"check":"firewall"})"),
                                     testing::commandEnvelope(key, "c3", "kill_process", R"({"pid":1})"),
                                     testing::commandEnvelope(key, "c4", "kill_process", "{")},
                        .Policy = key.SealDocument(protocol::kFleetContext, policy)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());

  ASSERT_EQ(agent.State.Results.size(), 4u);
  EXPECT_EQ(agent.State.Results[0], (protocol::Result{.ID = "c1", .OK = true, .Message = "completado"}));
  EXPECT_EQ(agent.State.Results[1], (protocol::Result{.ID = "c2", .OK = true, .Message = "ajuste aplicado: firewall"}));
  EXPECT_EQ(agent.State.Results[2], (protocol::Result{.ID = "c3", .OK = false, .Message = "proceso protegido"}));
  // The broken parameters still give a failed result; the test leaves its text open.
  EXPECT_FALSE(agent.State.Results[3].OK);
  EXPECT_EQ(hardened, std::vector<std::string>{"firewall"});
  EXPECT_TRUE(agent.State.Isolated);
  EXPECT_FALSE(agent.isolationSnapshot().empty());
  // The console's port is among the endpoints kept open, which lets the next check-in through
  // while isolated.
  EXPECT_EQ(agent.State.Endpoints[0].Port, console.Port());

  // The first check-in left before its answer was applied, so isolation, policy version, results
  // and module states show up only in the second.
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
  const auto requests = console.Requests("/v1/fleet/checkin");
  protocol::Checkin sent;
  ASSERT_THAT(base::json::Unmarshal(requests.back().body, sent), IsOk());
  EXPECT_TRUE(sent.Isolated);
  EXPECT_EQ(sent.PolicyVersion, 3);
  EXPECT_EQ(sent.Results.size(), 4u);
  EXPECT_EQ(sent.Modules.at("firewall"), "activo");
  EXPECT_EQ(sent.Modules.at("usb"), "activo");
  EXPECT_EQ(sent.Modules.at("ransomware"), "apagado");
}

// A process that no longer exists: the result is the system's text alone,
// and the console receives it with the next check-in.
TEST(CommandsCycleTest, KillOfAMissingProcessAnswersTheSystemsText) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto made = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;
  // A real child gives a pid that did exist; once it has been killed and waited for, the system no
  // longer knows it.
  auto child = base::Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child.has_value());
  const std::string pid = std::to_string((*child)->pid());
  ASSERT_TRUE((*child)->Signal(SIGKILL));
  (void)(*child)->Wait();  // reaped: the pid names no process now

  const auto& key = console.Key();
  // 4000000000 does not fit a signed 32-bit pid: wrapped, it would be -294967296, which kill reads
  // as a process group. The expected answer is the same as for a missing process.
  console.QueueCheckin({.Commands = {testing::commandEnvelope(key, "k1", "kill_process", R"({"pid":)" + pid + "}"),
                                     testing::commandEnvelope(key, "k2", "kill_process", R"({"pid":4000000000})")}});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
  // The first cycle runs the commands and the second carries their results to the console.
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
  protocol::Checkin sent;
  ASSERT_THAT(base::json::Unmarshal(console.Requests("/v1/fleet/checkin").back().body, sent), IsOk());
  ASSERT_EQ(sent.Results.size(), 2u);
  EXPECT_EQ(sent.Results[0], (protocol::Result{.ID = "k1", .OK = false, .Message = "No such process"}));
  EXPECT_EQ(sent.Results[1], (protocol::Result{.ID = "k2", .OK = false, .Message = "No such process"}));
}

}  // namespace
}  // namespace agent
