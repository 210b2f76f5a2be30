/*
 * Checks how isolation picks the console's addresses, applies and lifts its plan, and keeps
 * windows profiles and pf tokens. Most tests build an offline agent for a chosen platform around a
 * scripted runner, which receives the plan's steps and gives the answers the test decides. They
 * then compare the agent's State, its published snapshot and the steps that were run. FakePF
 * remembers its state between calls, so one agent can be isolated, isolated again and lifted. The
 * windows profiles are read outside the runner, so those tests put a fake powershell in place
 * instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstring>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using enforce::Endpoint;
using enforce::Step;
using enforce::StepOutput;
using enforce::testing::ScriptedRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The rows cover a port taken from the scheme, an explicit port, a trailing path that must not
// disturb it, an upper-case scheme, and port 0, which counts as no port and gives 443.
TEST(ControlEndpointsTest, PortFromTheAddressAndEachResolvedAddressOnce) {
  base::testing::TempDir dir;
  struct Case {
    std::string server;
    int64_t port;
  };
  for (const Case& c : std::vector<Case>{{"https://localhost", 443},
                                         {"http://localhost/", 80},
                                         {"https://localhost:8443/x", 8443},
                                         {"HTTP://localhost:80", 80},
                                         {"https://127.0.0.1:0", 443},
                                         {"https://[::1]", 443}}) {
    auto agent = testing::offlineAgent(dir, std::make_shared<ScriptedRunner>(), "linux", c.server);
    auto endpoints = agent->controlEndpoints();
    ASSERT_THAT(endpoints, IsOk()) << c.server;
    ASSERT_FALSE(endpoints->empty()) << c.server;
    // Whether localhost gives one loopback address or both depends on the machine. The test
    // therefore asks for no repeats and only loopback, not for a fixed number.
    std::set<std::string> seen;
    for (const Endpoint& endpoint : *endpoints) {
      EXPECT_EQ(endpoint.Port, c.port) << c.server;
      EXPECT_TRUE(seen.insert(endpoint.IP).second) << c.server << " repeats " << endpoint.IP;
      EXPECT_TRUE(endpoint.IP == "127.0.0.1" || endpoint.IP == "::1") << endpoint.IP;
    }
    // A successful lookup must also be stored, because a later failed one falls back to it.
    EXPECT_EQ(std::vector<Endpoint>(agent->State.Endpoints.begin(), agent->State.Endpoints.end()), *endpoints);
  }
}

// The name in a private /etc/hosts, bound over the real one in a mount
// namespace that only the resolving task joins.
TEST(ControlEndpointsTest, NameFromAPrivateHostsFile) {
  // Creating a mount namespace and binding over /etc/hosts both need root.
  VANTOR_REQUIRE_ROOT();
  base::testing::TempDir dir;
  // The IPv4 line appears twice on purpose, so a repeated answer from the resolver would show up
  // as a repeated endpoint.
  const std::string hosts = dir.Write("hosts",
                                      "203.0.113.9 consola.example\n2001:db8::9 consola.example\n"
                                      "203.0.113.9 consola.example\n");
  // unshare moves only the calling thread into the new namespace. When the thread ends the
  // namespace goes with it, so the bind needs no unmounting.
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // Must come before the bind: where the root mount is shared, the bind would otherwise spread
    // to the namespace the thread came from.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    for (const auto& [server, port] :
         std::vector<std::pair<std::string, int64_t>>{{"https://consola.example", 443},
                                                      {"http://consola.example", 80},
                                                      {"https://consola.example:8443", 8443}}) {
      auto agent = testing::offlineAgent(dir, std::make_shared<ScriptedRunner>(), "linux", server);
      auto endpoints = agent->controlEndpoints();
      ASSERT_THAT(endpoints, IsOk()) << server;
      std::set<std::string> found;
      for (const Endpoint& endpoint : *endpoints) {
        EXPECT_EQ(endpoint.Port, port);
        EXPECT_TRUE(found.insert(endpoint.IP).second) << endpoint.IP;
      }
      // Both families have to be there, so a lookup limited to IPv4 would fail here.
      EXPECT_EQ(found, (std::set<std::string>{"203.0.113.9", "2001:db8::9"})) << server;
    }
  }).join();
}

// The .invalid domain is reserved and never resolves. With nothing saved the lookup error comes
// through and isolation stops; with a saved address the same failure is passed over and isolation
// goes ahead.
TEST(ControlEndpointsTest, UnresolvableNameKeepsSavedAddresses) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<ScriptedRunner>(), "linux", "https://console.invalid");
  EXPECT_THAT(agent->controlEndpoints(), IsErrorWith(HasSubstr("console.invalid")));
  EXPECT_THAT(agent->isolate(base::Context()), IsErrorWith(StartsWith("no se pudo resolver el plano de control: ")));
  EXPECT_FALSE(agent->State.Isolated);

  // Stands for the result of an earlier successful lookup.
  agent->State.Endpoints = {Endpoint{"192.0.2.7", 443}};
  auto kept = agent->controlEndpoints();
  ASSERT_THAT(kept, IsOk());
  EXPECT_THAT(*kept, ElementsAre(Endpoint{"192.0.2.7", 443}));
  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_TRUE(agent->State.Isolated);
  // The snapshot shows the saved address, so the fallback reaches what is published and not only
  // the plan.
  EXPECT_THAT(agent->isolationSnapshot(), ElementsAre(Endpoint{"192.0.2.7", 443}));
}

// pf as a scripted runner sees it: enabled or not, and the tokens it hands out.
struct FakePF {
  bool enabled = false;
  // Goes up after each use, so the first enable hands out 100 and the second 101. This lets a test
  // tell a kept token from a new one.
  int next = 100;
  std::vector<std::string> released;
  // Fails only the pfctl calls that are not a status query, an enable or a release, which leaves
  // the steps of the plan itself.
  bool failPlan = false;
  StepOutput operator()(const Step& step) {
    // Other tools succeed with no output.
    if (step.Name != "pfctl") return {};
    if (step.Args == std::vector<std::string>{"-s", "info"}) {
      return {.output = enabled ? "Status: Enabled for 0 days" : "Status: Disabled"};
    }
    if (step.Args == std::vector<std::string>{"-E"}) {
      enabled = true;
      return {.output = "pf enabled\nToken : " + std::to_string(next++) + "\n"};
    }
    if (step.Args.size() == 2 && step.Args[0] == "-X") {
      // A release is only recorded and does not turn enabled off, so a test that needs pf off sets
      // the flag itself.
      released.push_back(step.Args[1]);
      return {};
    }
    if (failPlan) return {.status = base::Fail("pfctl: estado de salida 1: ")};
    return {};
  }
};

// Isolates three times with one agent. The token stays 100 while pf is on and becomes 101 once pf
// has been turned off in between.
TEST(IsolateTest, DarwinHoldsOnePFReferenceWhilePFStaysEnabled) {
  base::testing::TempDir dir;
  auto pf = std::make_shared<FakePF>();
  auto runner = std::make_shared<ScriptedRunner>([pf](const Step& step) { return (*pf)(step); });
  auto agent = testing::offlineAgent(dir, runner, "darwin");

  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_TRUE(agent->State.Isolated);
  EXPECT_EQ(agent->State.PFTokens.at("isolate"), "100");
  EXPECT_FALSE(agent->isolationSnapshot().empty());
  // Saved at once, before the cycle saves.
  auto saved = Load(dir.Path("state.json"));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->PFTokens.at("isolate"), "100");

  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_EQ(agent->State.PFTokens.at("isolate"), "100");

  // PFEnabled now answers no, so holdPF must not settle for the saved token.
  pf->enabled = false;
  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_EQ(agent->State.PFTokens.at("isolate"), "101");

  ASSERT_THAT(agent->unisolate(base::Context()), IsOk());
  EXPECT_FALSE(agent->State.Isolated);
  EXPECT_FALSE(agent->State.PFTokens.contains("isolate"));
  // The lift gives back the token held last, exactly once.
  EXPECT_EQ(pf->released, std::vector<std::string>{"101"});
  EXPECT_TRUE(agent->isolationSnapshot().empty());
}

// The plan fails before holdPF is reached, so there is no token to give back.
TEST(IsolateTest, FailedPlanStepLeavesTheComputerUnmarked) {
  base::testing::TempDir dir;
  auto pf = std::make_shared<FakePF>();
  pf->failPlan = true;
  auto runner = std::make_shared<ScriptedRunner>([pf](const Step& step) { return (*pf)(step); });
  auto agent = testing::offlineAgent(dir, runner, "darwin");
  EXPECT_THAT(agent->isolate(base::Context()), IsErrorWith(StartsWith("pfctl")));
  EXPECT_FALSE(agent->State.Isolated);
  EXPECT_TRUE(agent->State.PFTokens.empty());
  // The endpoints were resolved and published before the failure, yet the snapshot stays empty
  // because the agent isn't marked as isolated.
  EXPECT_TRUE(agent->isolationSnapshot().empty());

  // Lifting when not isolated still runs the plan, and reports its outcome.
  agent->State.Isolated = true;
  EXPECT_THAT(agent->unisolate(base::Context()), IsErrorWith(StartsWith("pfctl")));
  // unisolate clears the mark only after its plan succeeds, so the failure leaves it set.
  EXPECT_TRUE(agent->State.Isolated);
}

// A dry run still marks the state and records the plan. holdPF returns early for it, so no step
// may be the enable call that hands out a token.
TEST(IsolateTest, DryRunRecordsTheStepsAndTakesNoToken) {
  base::testing::TempDir dir;
  auto runner = std::make_shared<enforce::DryRunner>();
  auto agent = testing::offlineAgent(dir, runner, "darwin");
  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_TRUE(agent->State.Isolated);
  EXPECT_FALSE(runner->Steps.empty());
  EXPECT_TRUE(agent->State.PFTokens.empty());
  for (const Step& step : runner->Steps) EXPECT_NE(step.Args, std::vector<std::string>{"-E"});
}

TEST(IsolateTest, WindowsProfilesSavedBeforeThePlanAndPutBack) {
  base::testing::TempDir dir;
  enforce::testing::FakeTools tools;
  const std::string answer = dir.Write(
      "profiles.json",
      R"([{"name":"Domain","enabled":true,"inbound":"Block","outbound":"Allow"},{"name":"Public","enabled":false,"inbound":"Allow","outbound":"Allow"}])");
  // The file is read again at each call, so rewriting it later changes what powershell answers.
  tools.Add("powershell", "cat '" + answer + "'");
  bool savedBeforePlan = false;
  std::string statePath = dir.Path("state.json");
  // Looks at the state file on disk while the plan is running, not at the agent's memory. Once
  // both profiles have been seen there the flag stays true.
  auto runner = std::make_shared<ScriptedRunner>([&](const Step&) {
    if (!savedBeforePlan) {
      auto state = Load(statePath);
      savedBeforePlan = state && state->FirewallBefore.size() == 2;
    }
    return StepOutput{};
  });
  auto agent = testing::offlineAgent(dir, runner, "windows");
  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_TRUE(savedBeforePlan);
  ASSERT_EQ(agent->State.FirewallBefore.size(), 2u);
  EXPECT_EQ(agent->State.FirewallBefore[0],
            (enforce::FirewallProfile{.Name = "Domain", .Enabled = true, .Inbound = "Block", .Outbound = "Allow"}));
  EXPECT_THAT(tools.calls(), HasSubstr("powershell -NoProfile -NonInteractive -Command Get-NetFirewallProfile"));

  // A second isolation keeps the first profiles, and does not ask again.
  dir.Write("profiles.json", R"({"name":"Domain","enabled":false,"inbound":"Allow","outbound":"Allow"})");
  // An unchanged call log shows that powershell wasn't run at all the second time.
  const std::string before = tools.calls();
  ASSERT_THAT(agent->isolate(base::Context()), IsOk());
  EXPECT_EQ(tools.calls(), before);
  EXPECT_EQ(agent->State.FirewallBefore.size(), 2u);

  // Drops the steps of both isolations, so the text checked below comes from the lift alone.
  runner->Steps.clear();
  ASSERT_THAT(agent->unisolate(base::Context()), IsOk());
  EXPECT_TRUE(agent->State.FirewallBefore.empty());
  EXPECT_FALSE(agent->State.Isolated);
  std::string lifted = enforce::testing::PlanText(runner->Steps);
  EXPECT_THAT(lifted, HasSubstr("Domain"));
  // Block appears only in the first answer, while the rewritten file says Allow. Finding it shows
  // that the lift restores the saved profiles.
  EXPECT_THAT(lifted, HasSubstr("Block"));
}

// Without the old profiles a lift would have nothing to restore, so isolation must stop before its
// first step.
TEST(IsolateTest, WindowsProfilesUnreadableStopsIsolation) {
  base::testing::TempDir dir;
  enforce::testing::FakeTools tools;
  tools.Add("powershell", "echo denied >&2; exit 3");
  auto runner = std::make_shared<ScriptedRunner>();
  auto agent = testing::offlineAgent(dir, runner, "windows");
  EXPECT_THAT(agent->isolate(base::Context()),
              IsErrorWith(StartsWith("no se pudo leer el firewall antes de aislar: powershell: ")));
  EXPECT_TRUE(runner->Steps.empty());
  EXPECT_FALSE(agent->State.Isolated);
}

// Goes through execute, as a command from the console does, and not straight to isolate and
// unisolate.
TEST(IsolateTest, CommandsReportCompletion) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<ScriptedRunner>(), "linux");
  protocol::Command isolate{.ID = "i-1", .Type = "isolate"};
  EXPECT_EQ(agent->execute(base::Context(), isolate).Message, "completado");
  EXPECT_TRUE(agent->State.Isolated);
  protocol::Command lift{.ID = "u-1", .Type = "unisolate"};
  const protocol::Result lifted = agent->execute(base::Context(), lift);
  EXPECT_EQ(lifted.Message, "completado");
  EXPECT_TRUE(lifted.OK);
  EXPECT_FALSE(agent->State.Isolated);
}

}  // namespace
}  // namespace agent
