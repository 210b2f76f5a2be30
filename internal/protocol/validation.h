// Checks of the policy parts that end up in operating-system rules: firewall
// rules and IDS settings are refused when invalid; download-hold settings are
// clamped instead.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/protocol/firewall_rule.h"
#include "internal/protocol/policy.h"
#include "internal/sandboxhold/policy.h"

namespace protocol {

base::Status ValidateFirewallRule(const FirewallRule& rule);

// The rule as %+v prints it: "{App:x Ports:[80] Remote: ... Port:0}".
std::string RuleText(const FirewallRule& rule);
// Whether an application text names a service unit.
bool IsFirewallUnit(std::string_view app);
// Whether an application text is a Windows drive path.
bool IsWindowsApp(std::string_view app);

// The IDS settings with defaults filled in; an out-of-range value is an error.
// The copy is filled as far as the check got, also on error.
struct NormalizedIDS {
  IDSPolicy policy;
  base::Status status;
};
NormalizedIDS NormalizeIDS(IDSPolicy ids);

// The download-hold settings of a policy document, clamped.
sandboxhold::Policy SandboxPolicy(const PolicyDocument& document);

}  // namespace protocol
