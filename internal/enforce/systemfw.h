// The operating system's own firewall: the Application Firewall on macOS
// (socketfilterfw) and the three firewall profiles on Windows. The agent
// snapshots the settings before it first switches the firewall on and puts
// the snapshot back later.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/enforce/records.h"
#include "internal/enforce/runner.h"

namespace enforce {

// "firewall del sistema no disponible en esta plataforma": the answer for a
// platform other than darwin and windows; compare with Is().
const base::Error& ErrNoSystemFirewall();

// The Application Firewall's tool, "/usr/libexec/ApplicationFirewall/socketfilterfw"
// unless a test has pointed it elsewhere. Set it before any task uses it.
std::string SocketFilterPath();
void SetSocketFilterPath(std::string path);

// Reads the current settings through query, so a dry run fails.
base::Result<SystemFirewall> ReadSystemFirewall(const base::Context& context, Runner& runner,
                                                std::string_view platform);

// The plan that switches the firewall on. Pure.
base::Result<Plan> SystemFirewallOnPlan(std::string_view platform);

// The plan that puts a snapshot back, by the snapshot's own platform. Pure.
base::Result<Plan> SystemFirewallRestorePlan(const SystemFirewall& snapshot);

// The settings from the answers of --getglobalstate, --getallowsigned,
// --getblockall and --getstealthmode. Pure.
base::Result<MacFirewall> ParseMacFirewall(std::string_view global, std::string_view signed_software,
                                           std::string_view block_all, std::string_view stealth);

// The five steps that set the macOS settings, the global state last.
Plan macFirewallSteps(const MacFirewall& settings);

// Whether a socketfilterfw answer says "on".
bool on(std::string_view text);

}  // namespace enforce
