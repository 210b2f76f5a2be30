// Linux plans applied for real with ExecRunner inside namespaces of the
// test's own.
#include <gmock/gmock.h>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/appfw.h"
#include "internal/enforce/firewall.h"
#include "internal/enforce/ids_plan.h"
#include "internal/enforce/isolate.h"
#include "internal/enforce/netns_testing.h"

namespace enforce {
namespace {

using base::testing::IsOk;
using protocol::FirewallRule;
using testing::ExpectNftAccepts;

// The other tests of these plans compare text; here nft itself judges whether the syntax is valid.
TEST(LinuxScriptsTest, PassNftCheck) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  // Both directions, both actions and both protocols occur, with 65535 as the highest port.
  const std::vector<FirewallRule> rules = {{.Direction = "in", .Action = "allow", .Protocol = "tcp", .Port = 22},
                                           {.Direction = "out", .Action = "deny", .Protocol = "udp", .Port = 53},
                                           {.Direction = "in", .Action = "deny", .Protocol = "tcp", .Port = 65535}};
  auto ports = FirewallPlan("linux", rules);
  ASSERT_THAT(ports, IsOk());
  ExpectNftAccepts(*ports);
  // The last list mixes families in one script and uses extreme values: a mapped address on port
  // 1, the lowest IPv4 address on the highest port, and the highest IPv6 address.
  for (const auto& endpoints : std::vector<std::vector<Endpoint>>{
           {{"192.0.2.2", 443}},
           {{"2001:db8::2", 8443}},
           {{"::ffff:192.0.2.2", 1}, {"0.0.0.0", 65535}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 80}}}) {
    auto isolate = IsolatePlan("linux", endpoints);
    ASSERT_THAT(isolate, IsOk());
    ExpectNftAccepts(*isolate);
  }
}

// Applies the plan, probes what still connects, lifts it and probes again. The accepted script is
// thereby shown to have the intended effect on real connections.
TEST(NetnsTest, IsolationKeepsOnlyTheConsole) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  testing::NetnsPair net;
  ASSERT_TRUE(net.ok());
  testing::FakeTools tools;
  // The runner starts nft by name, so the routing through tools must be set up before any plan is
  // applied.
  net.RouteNft(tools);
  ExecRunner runner;

  // The first endpoint is given in mapped form while the probe below uses 192.0.2.2. Without the
  // rewrite to IPv4 the rule would look for IPv6 packets and that probe would fail.
  auto isolate = IsolatePlan("linux", {{"::ffff:192.0.2.2", 8443}, {"2001:db8::2", 8443}});
  ASSERT_THAT(isolate, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *isolate), IsOk());
  // The first two targets are the endpoints. The other four each change one thing, the port or the
  // address, in both families, so a rule matching only half of the pair would be noticed.
  EXPECT_EQ(net.Connect({"192.0.2.2 8443", "2001:db8::2 8443", "192.0.2.2 9443", "192.0.2.3 8443",
                         "2001:db8::3 8443", "2001:db8::2 9443"}),
            "ok\nok\nfail\nfail\nfail\nfail\n");

  auto lift = UnisolatePlan("linux", {});
  ASSERT_THAT(lift, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *lift), IsOk());
  // Neither this IPv4 target nor this IPv6 one shares an address or port with the endpoints, so
  // success means the whole table is gone.
  EXPECT_EQ(net.Connect({"192.0.2.3 9443", "2001:db8::3 9443"}), "ok\nok\n");

  // The table no longer exists and the delete step is not best effort, so a second lift must
  // report nft's own error.
  base::Status again = Apply(base::Context(), runner, *lift);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), ::testing::StartsWith("nft: estado de salida 1: Error:"));
}

// Returns the whole rule set as text, so that two moments can be compared for equality.
std::string NftRuleset(const std::string& ns) {
  return base::testing::RunTool({"ip", "netns", "exec", ns, "nft", "list", "ruleset"}).out;
}

// A host (the near side of a namespace pair) that routes for a LAN behind
// it, with nft run in its namespace.
class RoutedLanTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the bodies can dereference both
  // optionals without checking them.
  void SetUp() override {
    VANTOR_REQUIRE_ROOT();
    VANTOR_REQUIRE_TOOL("nft");
    VANTOR_REQUIRE_TOOL("sysctl");
    ASSERT_TRUE(pair_.emplace().ok());
    // The LAN is built on the pair, which must therefore exist first.
    ASSERT_TRUE(lan_.emplace(*pair_).ok());
    pair_->RouteNft(tools_);
  }

  // The optionals delay construction until SetUp has checked for root and the tools. Members are
  // destroyed in reverse order, so lan_ goes before the pair_ it was built from; keep this
  // declaration order.
  std::optional<testing::NetnsPair> pair_;
  std::optional<testing::NetnsLan> lan_;
  testing::FakeTools tools_;
  ExecRunner runner;
};

// A host that routes for a LAN stops routing while isolated, keeps its own
// console connection, and routes again, with its rule set as it was, after
// the isolation is lifted.
TEST_F(RoutedLanTest, IsolationStopsForwardingUntilLifted) {
  // The host's own forwarding rules, which isolation must leave as they are.
  ASSERT_THAT(Apply(base::Context(), runner,
                    {Step{.Name = "nft",
                          .Args = {"-f", "-"},
                          .Input = "table inet host_rules {\n chain forward { type filter hook forward priority 0; "
                                   "policy accept; ip daddr 192.0.2.3 tcp dport 9443 accept\n }\n}\n"}}),
              IsOk());
  // The third target is the one host_rules accepts explicitly. It must still fail during
  // isolation, because an accept in one table does not undo a drop in another.
  const std::vector<std::string> routed = {"192.0.2.2 8443", "2001:db8::2 8443", "192.0.2.3 9443"};
  ASSERT_TRUE(lan_->Ready(routed));
  // Taken after the host's own rules are loaded and before isolation, as the reference for the
  // comparison at the end.
  const std::string rules = NftRuleset(pair_->near());

  auto isolate = IsolatePlan("linux", {{"192.0.2.2", 8443}});
  ASSERT_THAT(isolate, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *isolate), IsOk());
  // Even the console's address and port are out of reach for the LAN: the forward chain has no
  // exceptions.
  EXPECT_EQ(lan_->Connect(routed), "fail\nfail\nfail\n");
  // The same address and port, now from the host itself, pass through the output and input chains,
  // which do have the exception.
  EXPECT_EQ(pair_->Connect({"192.0.2.2 8443", "192.0.2.2 9443"}), "ok\nfail\n") << "the console stays reachable";

  auto lift = UnisolatePlan("linux", {});
  ASSERT_THAT(lift, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *lift), IsOk());
  EXPECT_EQ(lan_->Connect(routed), "ok\nok\nok\n");
  // Equal text proves two things at once: the isolation table is gone and the host's own table was
  // not touched.
  EXPECT_EQ(NftRuleset(pair_->near()), rules);
  // Both forwarding switches still read 1, so routing was stopped by the table's chain and not by
  // changing kernel settings.
  EXPECT_EQ(base::testing::RunTool({"ip", "netns", "exec", pair_->near(), "sysctl", "-n", "net.ipv4.ip_forward",
                                    "net.ipv6.conf.all.forwarding"})
                .out,
            "1\n1\n");
}

// A blocked address reaches nothing the host routes for, as source or as
// destination, and is routed again once its block is gone.
TEST_F(RoutedLanTest, IDSBlocksCutForwardedTrafficUntilRemoved) {
  // One clock reading serves both the lease ends and the calls below, so the leases have five
  // minutes left however slowly the test runs.
  const base::Time now = base::Time::Now();
  const std::vector<std::string> protectedIPs = {"192.0.2.1", "192.0.2.2"};
  const std::vector<std::string> targets = {"192.0.2.2 8443", "192.0.2.3 8443", "2001:db8::2 8443"};
  ASSERT_TRUE(lan_->Ready(targets));

  // The far side's 192.0.2.3 as a destination and the LAN's IPv6 address as a source.
  const std::vector<IDSLease> leases = {{.IP = "192.0.2.3", .Until = now.Add(std::chrono::minutes(5))},
                                        {.IP = "2001:db8:1::2", .Until = now.Add(std::chrono::minutes(5))}};
  ASSERT_THAT(ApplyIDS(base::Context(), runner, "linux", true, leases, protectedIPs, now), IsOk());
  // The first target involves no blocked address. The second is itself blocked. The third is not,
  // but the LAN reaches it from 2001:db8:1::2, which is blocked as a source.
  EXPECT_EQ(lan_->Connect(targets), "ok\nfail\nfail\n");
  EXPECT_EQ(pair_->Connect({"192.0.2.2 8443", "2001:db8::2 8443"}), "ok\nok\n") << "the host's own traffic";

  // An empty lease list must take the earlier blocks away, not leave them standing.
  ASSERT_THAT(ApplyIDS(base::Context(), runner, "linux", true, {}, protectedIPs, now), IsOk());
  EXPECT_EQ(lan_->Connect(targets), "ok\nok\nok\n");
}

TEST(NetnsTest, PortRuleDropsExactlyItsPort) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  testing::NetnsPair net;
  ASSERT_TRUE(net.ok());
  testing::FakeTools tools;
  net.RouteNft(tools);
  ExecRunner runner;

  // The allow rule on 8443 sits beside the deny on 9443, so a plan that cut all outbound TCP would
  // fail the last probe.
  auto block = FirewallPlan("linux", {{.Direction = "out", .Action = "deny", .Protocol = "tcp", .Port = 9443},
                                      {.Direction = "out", .Action = "allow", .Protocol = "tcp", .Port = 8443}});
  ASSERT_THAT(block, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *block), IsOk());
  // The rule names no address or family, so port 9443 fails towards an IPv4 and an IPv6 target
  // alike.
  EXPECT_EQ(net.Connect({"192.0.2.2 9443", "2001:db8::3 9443", "192.0.2.3 8443"}), "fail\nfail\nok\n");

  // Applying again replaces the table; no rules remove it.
  ASSERT_THAT(Apply(base::Context(), runner, *block), IsOk());
  // An empty rule list still gives a plan to apply, and applying it reopens the port.
  auto none = FirewallPlan("linux", {});
  ASSERT_THAT(none, IsOk());
  ASSERT_THAT(Apply(base::Context(), runner, *none), IsOk());
  EXPECT_EQ(net.Connect({"192.0.2.2 9443"}), "ok\n");
}

// The nftables script applyLinuxApps loads, as the runner saw it.
std::string AppScript(const std::vector<FirewallRule>& rules, const std::string& control_group) {
  // No command runs: systemctl is answered with the given control group, and other steps succeed
  // with empty output.
  testing::ScriptedRunner runner([&](const Step& step) {
    return step.Name == "systemctl" ? StepOutput{.output = control_group + "\n"} : StepOutput{};
  });
  EXPECT_THAT(applyLinuxApps(base::Context(), runner, rules, [](protocol::Event) {}), IsOk());
  // The script is taken from the last step run, so this helper depends on the load coming last.
  // With no steps at all it gives an empty string.
  return runner.Steps.empty() ? "" : runner.Steps.back().Input;
}

TEST(LinuxScriptsTest, ApplicationScriptsPassNftCheck) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  // The rules combine the selectors in different ways: with and without ports, IPv4 and IPv6
  // remotes, block and allow. User 4294967294 is 2^32 - 2, the highest usable id, because 2^32 - 1
  // stands for "no user" in the system calls.
  const std::vector<FirewallRule> users = {
      {.App = "/usr/bin/curl", .Ports = {80, 443}, .Remote = "198.51.100.0/24", .User = "1000", .Direction = "out",
       .Action = "block", .Protocol = "tcp"},
      {.App = "/usr/bin/dig", .Remote = "2001:db8::/32", .User = "0", .Direction = "out", .Action = "allow",
       .Protocol = "udp"},
      {.App = "/usr/bin/x", .User = "4294967294", .Direction = "out", .Action = "block", .Protocol = "any"}};
  // The steps only carry the scripts to the check, so they have no arguments. The second comes
  // from an empty rule list.
  Plan plan = {Step{.Name = "nft", .Input = AppScript(users, "")}, Step{.Name = "nft", .Input = AppScript({}, "")}};
  ExpectNftAccepts(plan);

  // A control-group selector names a real cgroup v2 folder, which nft resolves.
  std::string group;
  // With an error code the iterator yields nothing when the directory is missing, instead of
  // throwing.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/fs/cgroup", ignored)) {
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "cgroup.procs")) {
      group = entry.path().filename().string();
      break;
    }
  }
  // The skip comes after the user-based scripts were checked, so those failures are still reported
  // on a machine without such a folder.
  if (group.empty()) GTEST_SKIP() << "no cgroup v2 folder under /sys/fs/cgroup to name";
  // The rule names a service while the scripted systemctl answers with the folder found above, so
  // nft is given a path that exists.
  ExpectNftAccepts({Step{.Name = "nft",
                           .Input = AppScript({{.App = "web.service", .Ports = {8443}, .Direction = "both",
                                                .Action = "block", .Protocol = "tcp"}},
                                              "/" + group)}});
}

TEST(NetnsTest, UserRuleDropsOnlyThatUser) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("nft");
  VANTOR_REQUIRE_TOOL("setpriv");
  testing::NetnsPair net;
  ASSERT_TRUE(net.ok());
  testing::FakeTools tools;
  net.RouteNft(tools);
  tools.Add("systemctl", "echo /; exit 0");
  ExecRunner runner;
  std::vector<AppFirewallSnapshot> snapshots;
  std::vector<protocol::Event> events;
  // One rule that can be applied and one that cannot. The second must not keep the first from
  // taking effect.
  const std::vector<FirewallRule> rules = {
      {.App = "/usr/bin/python3", .User = "65534", .Direction = "out", .Action = "block", .Protocol = "tcp"},
      {.App = "inactive.service", .Direction = "in", .Action = "block"}};
  base::Status applied = ApplyApplicationFirewall(
      base::Context(), runner, "linux", rules, snapshots, [] { return base::Status(); },
      [&](protocol::Event e) { events.push_back(std::move(e)); });
  // The status reports the failed unit even though the other rule was loaded.
  EXPECT_THAT(applied, base::testing::IsErrorWith(
                           "la unidad no tiene un ControlGroup v2 utilizable (debe estar activa)"));
  // Two events are expected, with the applied one last. The size is asserted first because
  // indexing a shorter vector would be undefined.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Kind, "firewall.application.applied");
  // Only the first 57 characters of the call log are compared, which ends inside the unit's name.
  // The "--" before it keeps a unit name from being read as an option.
  EXPECT_EQ(tools.calls().substr(0, 57), "systemctl show --property=ControlGroup --value -- inactiv");

  // User 65534 is the one the rule names. Supplementary groups are cleared so that the probe keeps
  // none of root's.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  EXPECT_EQ(net.Connect({"192.0.2.2 8443", "2001:db8::2 9443"}, nobody), "fail\nfail\n");
  // The same targets from the test's own user succeed, so the rule selects by user and not by
  // address or port.
  EXPECT_EQ(net.Connect({"192.0.2.2 8443", "2001:db8::2 9443"}), "ok\nok\n");

  // No rules: the table goes and the user's traffic passes again.
  ASSERT_THAT(ApplyApplicationFirewall(base::Context(), runner, "linux", {}, snapshots, [] { return base::Status(); },
                                       [](protocol::Event) {}),
              IsOk());
  EXPECT_EQ(net.Connect({"192.0.2.2 8443"}, nobody), "ok\n");
}

}  // namespace
}  // namespace enforce
