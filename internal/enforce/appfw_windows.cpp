// Windows application rules: one firewall rule per program and direction,
// all in one group that every call replaces.
#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/enforce/appfw.h"
#include "internal/protocol/validation.h"

namespace enforce {
namespace {

using protocol::FirewallRule;

// The only mark by which a later call finds the rules to remove. If this text changes, rules
// created under the old one stay in the store.
constexpr char kGroup[] = "Sentrovane Agent Applications";

// The prefix turns cmdlet errors into terminating ones, so a failed command shows up in the
// returned status.
base::Status runPowerShell(const base::Context& context, Runner& runner, const std::string& command) {
  return runner.Run(context, powershell(kStopOnError + command));
}

// A stable name per rule and direction: the same rule always gets the same name.
std::string ruleName(const FirewallRule& r, std::string_view direction) {
  const std::string digest = base::Sha256(protocol::RuleText(r) + "/" + std::string(direction));
  return "VantorAgent-App-" + base::HexEncode(std::string_view(digest).substr(0, 12));
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string newRuleCommand(const FirewallRule& r, std::string_view direction) {
  const std::string name = quotedPS(ruleName(r, direction));
  std::string command = fmt::format(
      "New-NetFirewallRule -PolicyStore PersistentStore -Name {0} -DisplayName {0} -Group {1} -Program {2} "
      "-Direction {3} -Action {4} -Protocol {5} -Profile Any -Enabled True",
      name, quotedPS(kGroup), quotedPS(r.App), direction == "in" ? "Inbound" : "Outbound",
      r.Action == "block" ? "Block" : "Allow", r.Protocol.empty() ? "ANY" : upper(r.Protocol));
  // The restricted port is the program's own for inbound traffic and the peer's for outbound.
  if (!r.Ports.empty()) command += fmt::format(" -{} {}", direction == "in" ? "LocalPort" : "RemotePort", portList(r.Ports));
  if (!r.Remote.empty()) command += " -RemoteAddress " + quotedPS(r.Remote);
  return command + " | Out-Null";
}

}  // namespace

base::Status applyWindowsApps(const base::Context& context, Runner& runner, const std::vector<FirewallRule>& rules,
                              const EmitFunc& emit) {
  // Removal comes first, so rules dropped from the list disappear and the stable names are free to
  // be created again.
  base::Status removed = runPowerShell(context, runner,
                                       "Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object { $_.Group -eq " +
                                           quotedPS(kGroup) + " } | Remove-NetFirewallRule");
  if (!removed) {
    for (const FirewallRule& rule : rules) emit(appEvent(removed, rule));
    return removed;
  }
  std::vector<base::Error> errors;
  for (const FirewallRule& rule : rules) {
    base::Status outcome;
    if (!protocol::IsWindowsApp(rule.App) || !rule.User.empty()) {
      outcome = base::Fail("Windows requiere la ruta absoluta del ejecutable");
    }
    // The views point into the rule and into literals, both of which outlive this iteration.
    const std::vector<std::string_view> directions =
        rule.Direction == "both" ? std::vector<std::string_view>{"in", "out"} : std::vector<std::string_view>{rule.Direction};
    for (std::string_view direction : directions) {
      // Skips a refused rule entirely, and skips "out" when "in" failed. If "out" fails, the
      // inbound rule already created stays until the next call removes the group.
      if (!outcome) break;
      outcome = runPowerShell(context, runner, newRuleCommand(rule, direction));
    }
    // One event per rule, even when two directions were created.
    emit(appEvent(outcome, rule));
    if (!outcome) errors.push_back(outcome.error());
  }
  return joinErrors(errors);
}

}  // namespace enforce
