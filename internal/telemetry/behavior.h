// Behaviour rules: a fixed table of 25 rules matched against a new process
// and its parent, and two behaviours matched against outbound connections.
// Every function here reads only fixed tables and may run on any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/protocol/records.h"

namespace telemetry {

// A behaviour rule and, copied, a match of it. The caller owns every copy.
struct Behavior {
  std::string ID;         // lower case with underscores
  std::string Title;      // Spanish; the event summary
  std::string Technique;  // MITRE ATT&CK identifier
  std::string Severity;
  bool Block = false;  // the agent may end the matching process
  int64_t PID = 0;     // 0 in the tables; the process named by a mass-rewrite match
  friend bool operator==(const Behavior&, const Behavior&) = default;
};

// A chain of processes, root first and the process itself last.
using Chain = std::vector<protocol::ProcessInfo>;

// The rules that the last process of the chain matches, in table order: by
// its command text against each rule's pattern, or by its image name and its
// parent's against a structural rule's name lists. Empty for an empty chain.
std::vector<Behavior> Evaluate(const Chain& chain);

// The connection behaviours of the chain's last process for one remote
// address (IPv4 or IPv6 text): "office_chain_network" then
// "script_host_network". Nothing for an empty chain, or for an address that
// is not public (unparsable, unspecified, loopback, private, link-local or
// multicast).
std::vector<Behavior> EvaluateConnection(const Chain& chain, std::string_view remote);

// ---- package-private ----

// The text after the last "/" or "\" of a path, lower-cased.
std::string imageName(std::string_view path);

// True for an address to which a connection leaves the local networks.
bool publicAddress(std::string_view address);

// The number of rules in the table.
size_t builtinBehaviorCount();

// The ids of the command rules that command matches, in table order, from the
// table compiled afresh with setMemory bytes of RE2 memory for the set of
// patterns; setCompiled tells whether the set was made or every pattern ran
// by itself. Slow: for tests of that fallback.
std::vector<std::string> commandRuleIDs(std::string_view command, int64_t setMemory, bool& setCompiled);

}  // namespace telemetry
