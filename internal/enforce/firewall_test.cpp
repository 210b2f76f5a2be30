/*
 * Compares whole plans, rendered as text, with the exact commands and scripts expected on each
 * platform. One mixed rule list goes through all three builders, so the tests show how the same
 * policy differs between pf, nftables and netsh. The remaining tests cover empty plans, the rule
 * limit and refusals, where the order of the checks in FirewallPlan decides which message comes
 * back.
 */
#include "internal/enforce/firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using protocol::FirewallRule;
using testing::PlanText;

// App stays empty, so the rule counts as a port rule. The port is a 64-bit integer, which lets a
// test pass 65536 unchanged.
FirewallRule Port(std::string direction, std::string action, std::string protocol, int64_t port) {
  return FirewallRule{.Direction = direction, .Action = action, .Protocol = protocol, .Port = port};
}

// A valid application rule needs neither protocol nor port; it passes validation but adds nothing
// to a plan.
FirewallRule App(std::string app) { return FirewallRule{.App = app, .Direction = "in", .Action = "block"}; }

// A refused plan fails the expectation and gives an empty text, so the caller's comparison fails
// as well instead of reading a missing plan.
std::string Text(std::string_view platform, const std::vector<FirewallRule>& rules) {
  auto plan = FirewallPlan(platform, rules);
  EXPECT_THAT(plan, IsOk());
  return plan ? PlanText(*plan) : "";
}

// The outbound rule comes first and an application rule sits in the middle, so that kept order,
// grouping by direction and the dropped rule all show in the output.
const std::vector<FirewallRule> kMixed = {Port("out", "deny", "udp", 53), Port("in", "allow", "tcp", 22),
                                          App("/usr/bin/curl"), Port("in", "deny", "tcp", 443)};

TEST(FirewallPlanTest, Darwin) {
  EXPECT_EQ(Text("darwin", kMixed),
            "pfctl [-a] [com.apple/vantor.policy] [-f] [-]\n"
            "| block drop out quick proto udp to any port 53\n"
            "| pass in quick proto tcp to any port 22\n"
            "| block drop in quick proto tcp to any port 443\n");
}

// The outbound rule is first in the list but lands in the second chain, since the input chain is
// written first.
TEST(FirewallPlanTest, Linux) {
  EXPECT_EQ(Text("linux", kMixed),
            "nft [delete] [table] [inet] [vantor_policy] (best effort)\n"
            "nft [-f] [-]\n"
            "| table inet vantor_policy {\n"
            "|   chain input {\n"
            "|     type filter hook input priority 0; policy accept;\n"
            "|     tcp dport 22 accept\n"
            "|     tcp dport 443 drop\n"
            "|   }\n"
            "|   chain output {\n"
            "|     type filter hook output priority 0; policy accept;\n"
            "|     udp dport 53 drop\n"
            "|   }\n"
            "| }\n");
  // A single inbound rule still produces both chains; the output chain then holds nothing but its
  // accept policy.
  EXPECT_EQ(Text("linux", {Port("in", "deny", "udp", 161)}),
            "nft [delete] [table] [inet] [vantor_policy] (best effort)\n"
            "nft [-f] [-]\n"
            "| table inet vantor_policy {\n"
            "|   chain input {\n"
            "|     type filter hook input priority 0; policy accept;\n"
            "|     udp dport 161 drop\n"
            "|   }\n"
            "|   chain output {\n"
            "|     type filter hook output priority 0; policy accept;\n"
            "|   }\n"
            "| }\n");
}

TEST(FirewallPlanTest, Windows) {
  EXPECT_EQ(Text("windows", kMixed),
            "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Policy] (best effort)\n"
            "netsh [advfirewall] [firewall] [add] [rule] [name=Sentrovane Policy] [dir=out] [action=block] "
            "[protocol=UDP] [remoteport=53]\n"
            "netsh [advfirewall] [firewall] [add] [rule] [name=Sentrovane Policy] [dir=in] [action=allow] "
            "[protocol=TCP] [localport=22]\n"
            "netsh [advfirewall] [firewall] [add] [rule] [name=Sentrovane Policy] [dir=in] [action=block] "
            "[protocol=TCP] [localport=443]\n");
}

// A list of application rules alone must act like an empty list. On darwin an empty script is
// loaded; on the others only the delete step remains, with no install step after it.
TEST(FirewallPlanTest, NoPortRulesRemoveWhatWasInstalled) {
  for (const auto& rules : {std::vector<FirewallRule>{}, std::vector<FirewallRule>{App("/bin/a"), App("b.service")}}) {
    EXPECT_EQ(Text("darwin", rules), "pfctl [-a] [com.apple/vantor.policy] [-f] [-]\n");
    EXPECT_EQ(Text("linux", rules), "nft [delete] [table] [inet] [vantor_policy] (best effort)\n");
    EXPECT_EQ(Text("windows", rules),
              "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Policy] (best effort)\n");
  }
}

// The limit is on the length of the list, so 200 equal rules pass and one more is refused.
TEST(FirewallPlanTest, RuleLimit) {
  std::vector<FirewallRule> rules(200, Port("in", "allow", "tcp", 80));
  EXPECT_THAT(FirewallPlan("linux", rules), IsOk());
  rules.push_back(Port("in", "allow", "tcp", 80));
  EXPECT_THAT(FirewallPlan("linux", rules), IsErrorWith("demasiadas reglas de firewall"));
  // These rules and this platform would be refused too, but the count is checked first and its
  // message wins.
  rules.assign(201, FirewallRule{});
  EXPECT_THAT(FirewallPlan("plan9", rules), IsErrorWith("demasiadas reglas de firewall"));
}

// The bad rule follows a good one, so a partial plan would be noticed. Ports 0 and 65536 lie just
// outside the range 1 to 65535. The relative application path is refused even though application
// rules never enter the plan.
TEST(FirewallPlanTest, OneInvalidRuleRefusesThePlan) {
  for (const FirewallRule& bad : {Port("in", "allow", "tcp", 0), Port("in", "allow", "tcp", 65536),
                                  Port("up", "allow", "tcp", 1), Port("in", "allow", "icmp", 1),
                                  FirewallRule{.App = "relative/path", .Direction = "in", .Action = "block"}}) {
    auto plan = FirewallPlan("darwin", {Port("in", "allow", "tcp", 22), bad});
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error().message(), ::testing::StartsWith("regla de firewall no válida: {"));
  }
}

// Platform names are compared exactly, so "Linux" is as unknown as "freebsd", and an empty rule
// list does not excuse either.
TEST(FirewallPlanTest, UnknownPlatform) {
  EXPECT_THAT(FirewallPlan("freebsd", {}), IsErrorWith("plataforma no compatible: freebsd"));
  EXPECT_THAT(FirewallPlan("Linux", {}), IsErrorWith("plataforma no compatible: Linux"));
}

}  // namespace
}  // namespace enforce
