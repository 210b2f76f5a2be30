// Policy application: each protection module in a fixed order, the steps
// that run only when their input changed, the system firewall with its
// snapshot, the shield overrides, and the clean-up that undoes it all.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/enforce/appfw.h"
#include "internal/enforce/firewall.h"
#include "internal/enforce/hosts.h"
#include "internal/enforce/systemfw.h"
#include "internal/enforce/usb.h"

namespace agent {
namespace {

// The errors present, joined one per line; success when none is.
base::Status joined(const std::vector<base::Status>& outcomes) {
  std::vector<base::Error> errors;
  for (const auto& outcome : outcomes) {
    if (!outcome) errors.push_back(outcome.error());
  }
  if (errors.empty()) return {};
  // A single error goes back unchanged. Joining starts at two: three failed steps in Cleanup give
  // a message of three lines.
  if (errors.size() == 1) return base::Fail(errors.front());
  return base::Fail(base::Error::Join(errors));
}

// Applies a plan, or returns the error of its making.
base::Status applyPlan(const base::Context& context, enforce::Runner& runner, const base::Result<enforce::Plan>& plan) {
  if (!plan) return base::Fail(plan.error());
  return enforce::Apply(context, runner, *plan);
}

// A rule without an application is a port rule. The answer tells holdPF whether the policy still
// needs its hold on pf; a list of application rules alone does not.
bool hasPortRule(const base::Slice<protocol::FirewallRule>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const auto& rule) { return rule.App.empty(); });
}

// The rules that name an application, in their order.
std::vector<protocol::FirewallRule> appRules(const base::Slice<protocol::FirewallRule>& rules) {
  std::vector<protocol::FirewallRule> apps;
  std::copy_if(rules.begin(), rules.end(), std::back_inserter(apps),
               [](const auto& rule) { return !rule.App.empty(); });
  return apps;
}

}  // namespace

// Writes the overrides into the policy document itself, so whatever reads State.Policy afterwards
// sees the merged values. The control word must match exactly: "Admins" or an empty word leaves
// the document as it came.
void overlayShields(State& state, std::string_view platform) {
  if (!state.Policy || !state.ShieldOverrides || state.Policy->Document.LocalControl != "admins") return;
  state.ShieldOverrides->Shields(state.Policy->Document, platform);
}

void Agent::applyPolicy(const base::Context& context) {
  if (!State.Policy) return;
  // A copy, so rules and the steps below keep reading one unchanged document even if a step
  // touches State.
  const protocol::PolicyDocument document = State.Policy->Document;
  const auto& rules = document.Firewall.Rules;
  const std::vector<protocol::FirewallRule> allRules(rules.begin(), rules.end());

  // Port rules, every time.
  base::Status ports = applyPlan(context, *Runner, enforce::FirewallPlan(Platform, allRules));
  // Asked only when the port plan went through; otherwise ports keeps the plan's error, which is
  // the one to report.
  if (ports) ports = holdPF(context, "policy", hasPortRule(rules));
  // A failure here shows under "firewall", because the three outcomes are joined below. The
  // "systemfw" entry is written by syncSystemFirewall itself.
  const base::Status system =
      once("systemfw", document.Firewall.System, [&] { return syncSystemFirewall(context, document.Firewall.System); });
  // The input compared is the application rules alone, while the step receives the whole list.
  // Adding a port rule to {Chat} leaves the input at {Chat}, so the step does not run again.
  const base::Status apps = once("appfw", appRules(rules), [&] { return applyApplicationFirewall(context, allRules); });
  reportModule("firewall", joined({ports, system, apps}));

  const base::Status usbApplied = once("usb", document.Devices.USBStorage, [&] {
    return applyPlan(context, *Runner, enforce::USBPlan(Platform, document.Devices.USBStorage));
  });
  reportModule("usb", usbApplied);

  syncWeb(context);

  const size_t folders = document.Ransomware.Directories(Platform).size();
  modules_["ransomware"] = folders > 0 ? fmt::format("activo: señuelos en {} carpetas", folders) : "apagado";

  syncGuard();
  syncTelemetry(context);
  syncIDS(context, env.now());
}

base::Status Agent::onceText(const std::string& key, const std::string& input,
                             const std::function<base::Status()>& step) {
  // Equal input means that the last run with this input succeeded and nothing else was tried under
  // the key since.
  if (const auto found = applied.find(key); found != applied.end() && found->second == input) return {};
  // Forgotten before the step runs, so a failure leaves no entry and the next call tries again.
  // After A succeeds and B fails, going back to A runs A again too, which matters because B may
  // have been applied in part.
  applied.erase(key);
  if (auto done = step(); !done) return done;
  applied[key] = input;
  return {};
}

base::Status Agent::applyApplicationFirewall(const base::Context& context,
                                             const std::vector<protocol::FirewallRule>& rules) {
  // The module works on this local list; keep copies it into State, and turns an empty list into
  // nil.
  std::vector<enforce::AppFirewallSnapshot> snapshots(State.ApplicationFirewall.begin(),
                                                      State.ApplicationFirewall.end());
  const auto keep = [&] {
    State.ApplicationFirewall = base::Slice<enforce::AppFirewallSnapshot>(snapshots.begin(), snapshots.end());
    if (snapshots.empty()) State.ApplicationFirewall.SetNil();
  };
  // The snapshot list is saved with the state each time the module changes it.
  const auto persist = [&]() -> base::Status {
    keep();
    return State.Save(StatePath);
  };
  const auto sink = [this](protocol::Event event) { emit(std::move(event)); };
  const base::Status done =
      enforce::ApplyApplicationFirewall(context, *Runner, Platform, rules, snapshots, persist, sink);
  // Once more after the call, so that State matches the list even when the module changed it
  // without calling persist or stopped with an error.
  keep();
  return done;
}

base::Status Agent::syncSystemFirewall(const base::Context& context, bool on) {
  if (!on) {
    // Set before the restore. If the restore fails, this entry still says "apagado" and the error
    // appears under "firewall".
    modules_["systemfw"] = "apagado";
    return restoreSystemFirewall(context);
  }
  auto plan = enforce::SystemFirewallOnPlan(Platform);
  if (!plan) {
    // A platform without a system firewall counts as success: once remembers it, and no error
    // event is raised at each application of the policy.
    if (!plan.error().Is(enforce::ErrNoSystemFirewall())) return base::Fail(plan.error());
    modules_["systemfw"] = "no disponible: " + plan.error().message();
    return {};
  }
  // Must come before the snapshot is taken: a dry run reads nothing from the system and leaves
  // nothing in State to restore.
  if (enforce::IsDryRun(*Runner)) {
    modules_["systemfw"] = "simulado: firewall del sistema";
    return {};
  }
  if (!State.SystemFirewall) {
    // Taken once, before the first change, and kept until a restore succeeds.
    auto before = enforce::ReadSystemFirewall(context, *Runner, Platform);
    if (!before) return base::Fail(before.error());
    State.SystemFirewall = std::move(*before);
    // The snapshot has to be on disk before the first change, or a restart could lose the only
    // record of the original settings. If saving fails, the copy in memory is dropped as well, so
    // the next attempt reads it again from a firewall not yet changed.
    if (auto saved = State.Save(StatePath); !saved) {
      State.SystemFirewall.reset();
      return saved;
    }
  }
  // On failure the snapshot stays. The plan may have run in part, and a new reading would record
  // those changes as the original state.
  if (auto applied = enforce::Apply(context, *Runner, *plan); !applied) {
    modules_["systemfw"] = "error: " + applied.error().message();
    return applied;
  }
  modules_["systemfw"] = "activo: firewall del sistema";
  return {};
}

base::Status Agent::restoreSystemFirewall(const base::Context& context) {
  // With no snapshot nothing was changed here, so switching off is a success without running any
  // command.
  if (!State.SystemFirewall) return {};
  auto plan = enforce::SystemFirewallRestorePlan(*State.SystemFirewall);
  if (!plan) return base::Fail(plan.error());
  // A failed restore keeps the snapshot for another try.
  if (auto applied = enforce::Apply(context, *Runner, *plan); !applied) return applied;
  // A dry run changed nothing: the snapshot still describes the system.
  if (enforce::IsDryRun(*Runner)) return {};
  State.SystemFirewall.reset();
  return State.Save(StatePath);
}

void Agent::reportModule(const std::string& key, const base::Status& outcome) {
  modules_[key] = "activo";
  if (outcome) return;
  modules_[key] = "error: " + outcome.error().message();
  emit("module.error", "low", "", "No se pudo aplicar " + key, {},
       {{"error", base::json::Value::String(outcome.error().message())}});
}

// Each step runs whatever happened to those before it, and the errors are joined at the end. The
// steps are called directly, not through once, so they run even if nothing changed. Only the
// "policy" hold on pf is released; the one for isolation stays.
base::Status Agent::Cleanup(const base::Context& context) {
  std::vector<base::Status> outcomes;
  outcomes.push_back(applyPlan(context, *Runner, enforce::FirewallPlan(Platform, {})));
  outcomes.push_back(holdPF(context, "policy", false));
  outcomes.push_back(cleanupIDS(context));
  outcomes.push_back(applyApplicationFirewall(context, {}));
  outcomes.push_back(restoreSystemFirewall(context));
  outcomes.push_back(enforce::ApplyHosts(HostsPath, {}));
  outcomes.push_back(stopWeb(context, true));
  outcomes.push_back(revertAppControl());
  outcomes.push_back(applyPlan(context, *Runner, enforce::USBPlan(Platform, "allow")));
  // Gives no outcome, so decoys left in place do not make the clean-up fail.
  State.Canaries.Remove();
  return joined(outcomes);
}

}  // namespace agent
