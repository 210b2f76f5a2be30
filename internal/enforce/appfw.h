// Per-application firewall rules: the Application Firewall on macOS (whose
// previous entries are recorded and put back), an nftables table of socket
// selectors on Linux, and one rule group on Windows. Steps run one at a time
// through the runner, each result handled here; every rule is reported by
// one event. Called from the agent's main task; the callbacks run on it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/slice.h"
#include "internal/enforce/records.h"
#include "internal/enforce/runner.h"
#include "internal/protocol/firewall_rule.h"
#include "internal/protocol/records.h"

namespace enforce {

// Saves the agent's state (the snapshot list with it).
using PersistFunc = std::function<base::Status()>;
// Queues one event; the callback stamps its time.
using EmitFunc = std::function<void(protocol::Event)>;

// Applies the application rules of the whole rule list, replacing what was
// applied before. snapshots (macOS) gains an entry, persisted, before a
// program is first changed, and loses it, persisted, only after the program's
// previous state was put back. The error joins every rule's, one per line.
base::Status ApplyApplicationFirewall(const base::Context& context, Runner& runner, std::string_view platform,
                                      const std::vector<protocol::FirewallRule>& rules,
                                      std::vector<AppFirewallSnapshot>& snapshots, const PersistFunc& persist,
                                      const EmitFunc& emit);

// Which change an event reports.
enum class AppOperation { kConfigure, kRestore };

// The event of one rule's outcome: applied (or restored), or failed with the error.
protocol::Event appEvent(const base::Status& outcome, const protocol::FirewallRule& rule,
                         AppOperation operation = AppOperation::kConfigure);

base::Status applyMacApps(const base::Context& context, Runner& runner, const std::vector<protocol::FirewallRule>& rules,
                          std::vector<AppFirewallSnapshot>& snapshots, const PersistFunc& persist,
                          const EmitFunc& emit);
// The program's current Application Firewall entry, read through query.
base::Result<AppFirewallSnapshot> macSnapshot(const base::Context& context, Runner& runner, const std::string& app);

base::Status applyLinuxApps(const base::Context& context, Runner& runner,
                            const std::vector<protocol::FirewallRule>& rules, const EmitFunc& emit);
// The nftables socket match of a rule: its user id, or its unit's control group.
base::Result<std::string> linuxSelector(const base::Context& context, Runner& runner,
                                        const protocol::FirewallRule& rule);

base::Status applyWindowsApps(const base::Context& context, Runner& runner,
                              const std::vector<protocol::FirewallRule>& rules, const EmitFunc& emit);

// "80,443".
std::string portList(const std::vector<int64_t>& ports);

// No error for an empty list, else the errors joined one per line.
base::Status joinErrors(const std::vector<base::Error>& errors);

}  // namespace enforce
