// Network isolation plans: everything but loopback, address configuration,
// IPv6 neighbour discovery and outbound TCP to the console is cut, through a
// pf anchor (darwin), an nftables table (linux) or netsh rules and the
// firewall's default policy (windows). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/enforce/address.h"
#include "internal/enforce/records.h"
#include "internal/enforce/runner.h"

namespace enforce {

// The plan that isolates the computer, keeping the endpoints reachable.
// Refuses an empty list (there would be no way back) and any endpoint that
// is not a plain address with a port from 1 to 65535. IPv4-mapped IPv6
// endpoints are written as IPv4, the family the connection travels in.
base::Result<Plan> IsolatePlan(std::string_view platform, const std::vector<Endpoint>& endpoints);

// The plan that lifts isolation; on windows with saved profiles it puts them back.
base::Result<Plan> UnisolatePlan(std::string_view platform, const std::vector<FirewallProfile>& saved);
base::Result<Plan> unisolateDefault(std::string_view platform);

// The PowerShell query of the three firewall profiles, as JSON.
inline constexpr char kFirewallProfileQuery[] =
    "Get-NetFirewallProfile | ForEach-Object { [pscustomobject]@{ name = \"$($_.Name)\"; enabled = [bool]$_.Enabled; "
    "inbound = \"$($_.DefaultInboundAction)\"; outbound = \"$($_.DefaultOutboundAction)\" } } | ConvertTo-Json "
    "-Compress";

// Reads what the profile query prints: one JSON object or an array.
// Actions other than exactly "Allow" or "Block" become "NotConfigured".
base::Result<std::vector<FirewallProfile>> ParseFirewallProfiles(std::string_view text);

// The address ranges of everything but the endpoints, joined with ",":
// IPv4 (mapped addresses included) first, then IPv6.
base::Result<std::string> everythingExcept(const std::vector<Endpoint>& endpoints);

// The inclusive ranges from first to last that hold none of the addresses
// (all of one family), each written "low-high".
std::vector<std::string> gaps(std::vector<IPAddress> addresses, const IPAddress& first, const IPAddress& last);

}  // namespace enforce
