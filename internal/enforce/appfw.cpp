/*
 * Checks a complete rule list, picks out the rules that name an application and hands them to the
 * platform's backend. Validation is all or nothing: one invalid rule ends the call before a
 * backend runs. The backends use the helpers here to build their events and join their errors.
 */
#include "internal/enforce/appfw.h"

#include "internal/base/json.h"
#include "internal/enforce/firewall.h"
#include "internal/protocol/validation.h"

namespace enforce {

using protocol::FirewallRule;

base::Status joinErrors(const std::vector<base::Error>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return std::unexpected(errors.front());
  return std::unexpected(base::Error::Join(errors));
}

std::string portList(const std::vector<int64_t>& ports) {
  std::string text;
  for (int64_t port : ports) text += (text.empty() ? "" : ",") + std::to_string(port);
  return text;
}

// A failed outcome decides the kind before the operation does, so a failed restore is also
// "failed"; only the operation detail tells it from a failed configure.
protocol::Event appEvent(const base::Status& outcome, const FirewallRule& rule, AppOperation operation) {
  protocol::Event event;
  if (!outcome) {
    event.Kind = "firewall.application.failed";
    event.Severity = "low";
    event.Summary = "No se pudo aplicar la regla de firewall por aplicación";
  } else if (operation == AppOperation::kRestore) {
    event.Kind = "firewall.application.restored";
    event.Severity = "info";
    event.Summary = "Estado previo de Application Firewall restaurado";
  } else {
    event.Kind = "firewall.application.applied";
    event.Severity = "info";
    event.Summary = "Regla de firewall por aplicación aplicada";
  }
  using base::json::Value;
  base::Map<Value> details;
  // The rule goes through its JSON text to become a generic value; if that text does not parse,
  // the detail is a default value and the event is still built.
  details["rule"] = base::json::Parse(base::json::Marshal(rule)).value_or(Value());
  details["operation"] = Value::String(operation == AppOperation::kRestore ? "restore" : "configure");
  details["trafficObserved"] = Value::Bool(false);
  // Only block rules carry a technique. Any direction other than "in", so "both" too, gives T1071.
  if (rule.Action == "block") {
    event.Technique = rule.Direction == "in" ? "T1021" : "T1071";
    details["techniqueContext"] = Value::String("mitigation target, not evidence of an attack");
  }
  if (!outcome) details["error"] = Value::String(outcome.error().message());
  event.Details = std::move(details);
  return event;
}

base::Status ApplyApplicationFirewall(const base::Context& context, Runner& runner, std::string_view platform,
                                      const std::vector<FirewallRule>& rules,
                                      std::vector<AppFirewallSnapshot>& snapshots, const PersistFunc& persist,
                                      const EmitFunc& emit) {
  // The limit counts the whole list, including rules without an application, and is checked before
  // any event is emitted.
  if (rules.size() > kMaxFirewallRules) return base::Fail("demasiadas reglas de firewall");
  std::vector<base::Error> invalid;
  for (const FirewallRule& rule : rules) {
    base::Status valid = protocol::ValidateFirewallRule(rule);
    if (valid) continue;
    // Rules without an application get no event here; their error appears only in the returned
    // status.
    if (!rule.App.empty()) emit(appEvent(valid, rule));
    invalid.push_back(valid.error());
  }
  if (!invalid.empty()) return joinErrors(invalid);

  std::vector<FirewallRule> apps;
  for (const FirewallRule& rule : rules) {
    if (!rule.App.empty()) apps.push_back(rule);
  }
  // The backends are called even when apps is empty, because that is how rules applied earlier are
  // withdrawn.
  if (platform == "darwin") return applyMacApps(context, runner, apps, snapshots, persist, emit);
  if (platform == "linux") return applyLinuxApps(context, runner, apps, emit);
  if (platform == "windows") return applyWindowsApps(context, runner, apps, emit);
  // On any other platform each application rule fails, while a list without such rules succeeds.
  std::vector<base::Error> errors;
  for (const FirewallRule& rule : apps) {
    errors.push_back(unsupportedPlatform(platform));
    emit(appEvent(std::unexpected(errors.back()), rule));
  }
  return joinErrors(errors);
}

}  // namespace enforce
