// Linux isolation for real, inside namespaces of the test's own: the agent
// works from the near namespace, and the test console is reached on the far
// side's 192.0.2.2:7443 through socat relays (TCP there, a unix socket in
// between, the console's loopback port here).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/netns_testing.h"

namespace agent {
namespace {

using base::testing::IsOk;

// Runs nft for real (in the caller's namespace) and only records every other
// step, so that nothing outside the namespace changes.
class NftOnlyRunner final : public enforce::Runner {
 public:
  // A step that is not nft reports success, so a plan carries on as though the step had taken
  // effect.
  base::Status Run(const base::Context& context, const enforce::Step& step) override {
    if (step.Name != "nft") {
      Recorded.push_back(step);
      return {};
    }
    return exec_.Run(context, step);
  }
  std::vector<enforce::Step> Recorded;

 private:
  enforce::ExecRunner exec_;
};

// Counts by text in the listing of that namespace, so a table whose longer name contains this one
// would count as well. The search resumes one character after each match.
int tables(const std::string& ns, const std::string& name) {
  const std::string listed = base::testing::RunTool({"ip", "netns", "exec", ns, "nft", "list", "tables"}).out;
  int count = 0;
  for (size_t at = listed.find(name); at != std::string::npos; at = listed.find(name, at + 1)) ++count;
  return count;
}

// Goes through one full life of isolation with real nft rules: reachable, isolated, isolated
// again, policy rules added and cleaned up, lifted. Each stage relies on the state the one before
// it left, so the order matters.
TEST(NetnsIsolationTest, ConsoleStaysReachableAndCleanupKeepsIsolation) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  VANTOR_REQUIRE_TOOL("socat");
  enforce::testing::NetnsPair net;
  ASSERT_TRUE(net.ok());
  std::string far = net.near();
  // The far name is made from the near one by swapping those four letters, which needs the two
  // names to differ in nothing else.
  far.replace(far.find("near"), 4, "far");

  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  const std::string socket = dir.Path("console.sock");
  // A unix socket with a path can be reached from another network namespace, while loopback TCP
  // can't. That is why the relay takes two processes, this one beside the console and the other in
  // the far namespace.
  auto inner = base::Process::Start(
      {.argv = {"socat", "UNIX-LISTEN:" + socket + ",fork", "TCP:127.0.0.1:" + std::to_string(console.Port())}});
  ASSERT_TRUE(inner.has_value());
  // Waits at most 50 times 100 ms, about five seconds, because socat creates the socket some time
  // after it starts.
  for (int i = 0; i < 50 && !std::filesystem::exists(socket); ++i) ::usleep(100000);
  auto outer =
      base::Process::Start({.argv = {"ip", "netns", "exec", far, "socat",
                                     "TCP-LISTEN:7443,bind=192.0.2.2,fork,reuseaddr", "UNIX-CONNECT:" + socket}});
  ASSERT_TRUE(outer.has_value());
  for (int i = 0; i < 50 && net.Connect({"192.0.2.2 7443"}) != "ok\n"; ++i) ::usleep(100000);
  // Port 9443 must answer here too, or its failure after isolation would prove nothing.
  ASSERT_EQ(net.Connect({"192.0.2.2 7443", "192.0.2.2 9443"}), "ok\nok\n");

  enforce::testing::InNamespace(net.near(), [&] {
    State state = testing::enrolledState(console);
    // The scheme is http because the console was started without TLS, and the explicit port is the
    // one the isolation plan has to leave open.
    state.Server = "http://192.0.2.2:7443";
    auto runner = std::make_shared<NftOnlyRunner>();
    auto made = Agent::New(std::move(state), dir.Path("agent/state.json"), runner);
    ASSERT_TRUE(made.has_value());
    Agent& agent = **made;
    agent.Platform = "linux";
    agent.HostsPath = dir.Write("hosts", "127.0.0.1 localhost\n");
    testing::fakeHost(agent);

    const protocol::Command isolate{.ID = "i-1", .Type = "isolate"};
    EXPECT_EQ(agent.execute(base::Context(), isolate).Message, "completado");
    EXPECT_TRUE(agent.State.Isolated);
    // The first target is the console's own address on another port, the second another address,
    // so both parts of the exception are checked.
    EXPECT_EQ(net.Connect({"192.0.2.2 9443", "192.0.2.3 8443"}), "fail\nfail\n");
    // The count is compared with an earlier one, so exactly one check-in has to get through while
    // isolated.
    const size_t before = console.Requests("/v1/fleet/checkin").size();
    ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
    EXPECT_EQ(console.Requests("/v1/fleet/checkin").size(), before + 1);

    EXPECT_EQ(agent.execute(base::Context(), isolate).Message, "completado");
    // Isolating twice must leave one table, not a second beside it.
    EXPECT_EQ(tables(net.near(), "vantor_isolate"), 1);

    // Clean-up takes the port rules away and leaves isolation in place.
    agent.State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    // One rule is enough to make applyPolicy create its own table next to the isolation one, which
    // gives Cleanup something to remove.
    agent.State.Policy->Document.Firewall.Rules = {
        {.Direction = "in", .Action = "deny", .Protocol = "tcp", .Port = 22}};
    agent.applyPolicy(base::Context());
    EXPECT_EQ(agent.modules().at("firewall"), "activo");
    EXPECT_EQ(tables(net.near(), "vantor_policy"), 1);
    EXPECT_THAT(agent.Cleanup(base::Context()), IsOk());
    EXPECT_EQ(tables(net.near(), "vantor_policy"), 0);
    EXPECT_EQ(tables(net.near(), "vantor_isolate"), 1);
    EXPECT_TRUE(agent.State.Isolated);

    const protocol::Command lift{.ID = "u-1", .Type = "unisolate"};
    EXPECT_EQ(agent.execute(base::Context(), lift).Message, "completado");
    EXPECT_EQ(tables(net.near(), "vantor_isolate"), 0);
    // The same two targets answer again, so their failure came from the isolation rules and not
    // from the far side.
    EXPECT_EQ(net.Connect({"192.0.2.2 9443", "192.0.2.3 8443"}), "ok\nok\n");
  });
}

}  // namespace
}  // namespace agent
