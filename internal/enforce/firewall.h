// Port firewall plans: the policy's port rules as a pf anchor (darwin), an
// nftables table (linux) or a group of netsh rules (windows), replacing
// whatever an earlier plan installed. Pure.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/enforce/runner.h"
#include "internal/protocol/firewall_rule.h"

namespace enforce {

// The most rules, port and application together, that a policy may hold.
inline constexpr size_t kMaxFirewallRules = 200;

// Every rule is validated, application rules too (the per-application
// firewall applies those); only the port rules enter the plan.
base::Result<Plan> FirewallPlan(std::string_view platform, const std::vector<protocol::FirewallRule>& rules);

}  // namespace enforce
