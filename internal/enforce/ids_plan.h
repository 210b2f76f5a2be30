// Timed address blocks of the intrusion detection: the test that an address
// may be blocked at all, the plans that replace the whole set of blocks on
// each platform, and their application after a check that the firewall runs.
// Pure functions besides ApplyIDS, which runs one plan on the calling task.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/enforce/address.h"
#include "internal/enforce/records.h"
#include "internal/enforce/runner.h"

namespace enforce {

// The address when the text is one the IDS may count or block: an IP address
// without zone (IPv4-mapped ones as IPv4) that is global unicast, not
// loopback and not unspecified. Private ranges qualify.
std::optional<IPAddress> UsableIDSAddress(std::string_view text);

// The canonical text of an address that may be blocked: usable, and none of
// the protected addresses (own addresses, gateways, console, endpoints).
// An empty protected list blocks nothing.
base::Result<std::string> SafeIDSAddress(std::string_view address, const std::vector<std::string>& protectedIPs);

// The plan that leaves exactly the blocks of the leases (and, on Linux with
// the IDS enabled, the logging of new inbound connections). At most 256
// leases, each safe and ending within the next 24 hours; two leases of one
// address become the one that ends last. The caller's list is not changed.
base::Result<Plan> IDSPlan(std::string_view platform, bool enabled, const std::vector<IDSLease>& leases,
                           const std::vector<std::string>& protectedIPs, base::Time now);

// Checks, when there are leases, that pf (macOS) or all three Windows
// firewall profiles are on, then builds and applies the plan.
base::Status ApplyIDS(const base::Context& context, Runner& runner, std::string_view platform, bool enabled,
                      const std::vector<IDSLease>& leases, const std::vector<std::string>& protectedIPs,
                      base::Time now);

// "VantorAgent-IDS-" and the first 12 bytes of the SHA-256 of the address
// text in lower-case hex: the Windows task name of a lease.
std::string idsName(std::string_view address);

// The script as UTF-16LE in standard Base64, PowerShell's -EncodedCommand form.
std::string encodedPS(std::string_view script);

}  // namespace enforce
