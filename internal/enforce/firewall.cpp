/*
 * Checks a policy's firewall rules and turns the port rules into steps for the platform's own
 * tool, running nothing itself. FirewallPlan bounds the count, validates each rule, sets aside
 * those that name an application and hands the rest to one builder per platform. The builders put
 * the fields straight into scripts and arguments, so validation has to come first.
 */
#include "internal/enforce/firewall.h"

#include <fmt/format.h>

#include "internal/protocol/validation.h"

namespace enforce {
namespace {

using protocol::FirewallRule;

constexpr char kPolicyAnchor[] = "com.apple/vantor.policy";
constexpr char kPolicyTable[] = "vantor_policy";
constexpr char kPolicyRuleName[] = "name=Sentrovane Policy";

// Loading with "-f" replaces the anchor's rules, so no delete step is needed and empty input
// empties the anchor. With "quick" the first matching rule decides, which makes the list order
// count.
Step pfPolicyStep(const std::vector<FirewallRule>& rules) {
  std::string input;
  for (const FirewallRule& r : rules) {
    input += fmt::format("{} {} quick proto {} to any port {}\n", r.Action == "allow" ? "pass" : "block drop",
                         r.Direction, r.Protocol, r.Port);
  }
  return Step{.Name = "pfctl", .Args = {"-a", kPolicyAnchor, "-f", "-"}, .Input = std::move(input)};
}

// Loading a table that exists adds to its chains, so the old one is deleted first. That step is
// best effort because the delete fails when there is no table yet.
Plan nftPolicyPlan(const std::vector<FirewallRule>& rules) {
  Plan plan = {Step{.Name = "nft", .Args = {"delete", "table", "inet", kPolicyTable}, .BestEffort = true}};
  if (rules.empty()) return plan;
  std::string script = fmt::format("table inet {} {{\n", kPolicyTable);
  for (auto [direction, hook] : {std::pair{"in", "input"}, std::pair{"out", "output"}}) {
    script += fmt::format("  chain {} {{\n    type filter hook {} priority 0; policy accept;\n", hook, hook);
    for (const FirewallRule& r : rules) {
      // Rules are grouped by direction but keep their order within a chain: out 53, in 22, in 443
      // gives 22 then 443 under input and 53 under output.
      if (r.Direction != direction) continue;
      script += fmt::format("    {} dport {} {}\n", r.Protocol, r.Port, r.Action == "allow" ? "accept" : "drop");
    }
    script += "  }\n";
  }
  script += "}\n";
  plan.push_back(Step{.Name = "nft", .Args = {"-f", "-"}, .Input = std::move(script)});
  return plan;
}

// All the rules share one name, so a single delete removes the whole group, however many there
// are.
Plan netshPolicyPlan(const std::vector<FirewallRule>& rules) {
  Plan plan = {Step{.Name = "netsh",
                    .Args = {"advfirewall", "firewall", "delete", "rule", kPolicyRuleName},
                    .BestEffort = true}};
  for (const FirewallRule& r : rules) {
    std::string protocol = r.Protocol == "tcp" ? "TCP" : "UDP";
    // The filtered port is this machine's for inbound rules and the peer's for outbound ones: in
    // 22 becomes localport=22, out 53 becomes remoteport=53.
    plan.push_back(Step{.Name = "netsh",
                        .Args = {"advfirewall", "firewall", "add", "rule", kPolicyRuleName, "dir=" + r.Direction,
                                 std::string("action=") + (r.Action == "allow" ? "allow" : "block"),
                                 "protocol=" + protocol,
                                 fmt::format("{}={}", r.Direction == "in" ? "localport" : "remoteport", r.Port)}});
  }
  return plan;
}

}  // namespace

base::Result<Plan> FirewallPlan(std::string_view platform, const std::vector<FirewallRule>& rules) {
  if (rules.size() > kMaxFirewallRules) return base::Fail("demasiadas reglas de firewall");
  for (const FirewallRule& rule : rules) {
    if (auto valid = protocol::ValidateFirewallRule(rule); !valid) return std::unexpected(valid.error());
  }
  std::vector<FirewallRule> ports;
  for (const FirewallRule& rule : rules) {
    if (rule.App.empty()) ports.push_back(rule);
  }
  if (platform == "darwin") return Plan{pfPolicyStep(ports)};
  if (platform == "linux") return nftPolicyPlan(ports);
  if (platform == "windows") return netshPolicyPlan(ports);
  return std::unexpected(unsupportedPlatform(platform));
}

}  // namespace enforce
