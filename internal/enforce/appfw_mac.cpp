// The Application Firewall of macOS: it only decides whether a program may
// receive incoming connections, so only whole inbound rules fit it.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/enforce/appfw.h"
#include "internal/enforce/systemfw.h"
#include "internal/protocol/validation.h"

namespace enforce {
namespace {

using protocol::FirewallRule;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

Step socketFilter(std::string option, std::string app = "") {
  Step step{.Name = SocketFilterPath(), .Args = {std::move(option)}};
  if (!app.empty()) step.Args.push_back(std::move(app));
  return step;
}

// The rule must name an absolute path and cover inbound traffic only; "both" is refused, as is any
// user, port, remote or concrete protocol.
bool fitsMac(const FirewallRule& r) {
  return r.App.starts_with("/") && r.User.empty() && r.Direction == "in" && (r.Protocol.empty() || r.Protocol == "any") &&
         r.Ports.empty() && r.Remote.empty();
}

auto findEntry(std::vector<AppFirewallSnapshot>& snapshots, const std::string& app) {
  return std::find_if(snapshots.begin(), snapshots.end(), [&](const AppFirewallSnapshot& s) { return s.App == app; });
}

}  // namespace

// Turns the tool's answer into a snapshot by searching its lower-cased text. An answer that fits
// no known phrase is an error, so the caller leaves the program alone instead of recording a
// guessed state.
base::Result<AppFirewallSnapshot> macSnapshot(const base::Context& context, Runner& runner, const std::string& app) {
  StepOutput out = query(context, runner, socketFilter("--getappblocked", app));
  const std::string answer = base::ToLower(base::TrimSpace(out.output));
  // Tested before the status, so this answer counts as "no entry" even when the command reports
  // failure.
  if (contains(answer, "not part of the firewall")) return AppFirewallSnapshot{.App = app};
  if (!out.status) return std::unexpected(out.status.error());
  if (contains(answer, "not blocked") || contains(answer, "are permitted") || contains(answer, "is permitted")) {
    return AppFirewallSnapshot{.App = app, .Present = true};
  }
  if (contains(answer, "are blocked") || contains(answer, "is blocked")) {
    return AppFirewallSnapshot{.App = app, .Present = true, .Blocked = true};
  }
  return base::Fail("estado de Application Firewall desconocido; no se modifica");
}

// Works in a fixed order: sort out the rules that cannot be used, check the global state, restore
// programs no longer managed, then configure the rest. A failure in one program does not stop the
// others, and the errors are joined at the end.
base::Status applyMacApps(const base::Context& context, Runner& runner, const std::vector<FirewallRule>& rules,
                          std::vector<AppFirewallSnapshot>& snapshots, const PersistFunc& persist,
                          const EmitFunc& emit) {
  std::vector<base::Error> errors;
  auto report = [&](const base::Status& outcome, const FirewallRule& rule, AppOperation operation) {
    emit(appEvent(outcome, rule, operation));
    if (!outcome) errors.push_back(outcome.error());
  };

  // Holds the first action seen for each program. A later rule with a different one marks the
  // program as conflicting, and the second pass then rejects all its rules, the first included.
  // Repeats with the same action are kept.
  std::map<std::string, std::string> actions;
  std::set<std::string> conflicts;
  for (const FirewallRule& r : rules) {
    auto [it, added] = actions.emplace(r.App, r.Action);
    if (!added && it->second != r.Action) conflicts.insert(r.App);
  }
  std::vector<FirewallRule> usable;
  // Stays filled when usable is cleared below, so a disabled firewall does not cause the programs
  // still named by rules to be restored. Rejected rules do not add to it, so a program with only
  // such rules is restored if it was recorded.
  std::set<std::string> managed;
  for (const FirewallRule& r : rules) {
    if (!fitsMac(r)) {
      report(base::Fail("Application Firewall solo cubre entrada completa por aplicación; no salida, puertos, "
                        "protocolo ni red remota"),
             r, AppOperation::kConfigure);
    } else if (conflicts.contains(r.App)) {
      report(base::Fail("acciones contradictorias para la misma aplicación"), r, AppOperation::kConfigure);
    } else {
      usable.push_back(r);
      managed.insert(r.App);
    }
  }

  // The global state matters only for configuring; restoring goes ahead without this check.
  if (!usable.empty()) {
    StepOutput state = query(context, runner, socketFilter("--getglobalstate"));
    base::Status enabled = state.status;
    if (enabled && !contains(base::ToLower(state.output), "enabled")) {
      enabled = base::Fail("Application Firewall no está habilitado; el agente no cambia su estado global");
    }
    if (!enabled) {
      for (const FirewallRule& r : usable) report(enabled, r, AppOperation::kConfigure);
      usable.clear();
    }
  }

  bool reload = false;
  // Restore, last entry first, every recorded program the rules no longer manage.
  for (size_t i = snapshots.size(); i-- > 0;) {
    // A copy, because the erase below would invalidate a reference while the entry is still
    // needed. Going from the back keeps the remaining indexes valid after an erase.
    const AppFirewallSnapshot entry = snapshots[i];
    if (managed.contains(entry.App)) continue;
    // Stands in for the original rule in validation and in the event. Its "allow" does not choose
    // the command; the recorded state does.
    const FirewallRule rule{.App = entry.App, .Direction = "in", .Action = "allow"};
    if (auto valid = protocol::ValidateFirewallRule(rule); !valid) {
      errors.push_back(valid.error());
      continue;
    }
    // A program that had no entry is removed, and one that had an entry gets its earlier blocked
    // or unblocked state back.
    const char* command = !entry.Present ? "--remove" : entry.Blocked ? "--blockapp" : "--unblockapp";
    base::Status outcome = runner.Run(context, socketFilter(command, entry.App));
    if (outcome) {
      reload = reload || !entry.Present;
      // The entry must be gone from the list before persist saves it. If saving fails, the list is
      // put back, so a later call tries the restore again.
      const std::vector<AppFirewallSnapshot> before = snapshots;
      snapshots.erase(snapshots.begin() + static_cast<std::ptrdiff_t>(i));
      if (outcome = persist(); !outcome) snapshots = before;
    }
    report(outcome, rule, AppOperation::kRestore);
  }

  for (const FirewallRule& r : usable) {
    base::Status outcome;
    bool fresh = false;
    // An existing entry is never replaced: by now the program may carry the agent's own setting,
    // which would then be taken for its previous state.
    if (findEntry(snapshots, r.App) == snapshots.end()) {
      auto entry = macSnapshot(context, runner, r.App);
      if (!entry) {
        outcome = std::unexpected(entry.error());
      } else {
        // Recorded and saved before the program is touched, so an interruption after that point
        // still leaves the state to return to. If saving fails, the entry is dropped and the
        // commands below are skipped.
        snapshots.push_back(*entry);
        if (outcome = persist(); !outcome) {
          snapshots.pop_back();
        } else {
          fresh = !entry->Present;
        }
      }
    }
    // The program is added before its action is set, and the first failure skips the rest. The
    // snapshot stays in either case, since the program may already have been changed.
    if (outcome) outcome = runner.Run(context, socketFilter("--add", r.App));
    if (outcome) outcome = runner.Run(context, socketFilter(r.Action == "block" ? "--blockapp" : "--unblockapp", r.App));
    // Only a program that had no entry before this call asks for a reload; changing the action of
    // an existing one does not.
    reload = reload || (outcome && fresh);
    report(outcome, r, AppOperation::kConfigure);
  }

  // The firewall's daemon rereads its list only when told to.
  if (reload) (void)runner.Run(context, Step{.Name = "pkill", .Args = {"-HUP", "-x", "socketfilterfw"}, .BestEffort = true});
  return joinErrors(errors);
}

}  // namespace enforce
