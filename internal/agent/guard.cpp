// The on-access driver: the scanner's indicator rules and the on-access
// monitor kept in step with the policy, and the two hash lists the other
// drivers share: the indicators acted on and the protected system files.
#include <fmt/format.h>
#include <unistd.h>

#include "internal/agent/agent.h"
#include "internal/base/unicode.h"
#include "internal/match/set.h"
#include "internal/onaccess/monitor.h"

namespace agent {
namespace {

// Turns the policy into scanner rules and a running on-access monitor, then keeps watch over that
// monitor. Applying a policy gives the scanner its hashes, names and exclusions first, and only
// then compares mode and paths with guardKey to decide whether the monitor has to be restarted.
// Findings are put on a queue with TrySend, and those it does not take are counted in the
// scanner's overflow, which the status text adds in. stopGuard drops the monitor and guardKey
// together.
bool appListOn(const std::string& mode) { return mode == "audit" || mode == "enforce"; }

}  // namespace

// Order and duplicates are kept and only the letter case changes: AB12 becomes ab12, so later
// exact text comparisons can match it.
std::vector<std::string> lowerHashes(const base::Slice<std::string>& hashes) {
  std::vector<std::string> lowered;
  lowered.reserve(hashes.size());
  for (const auto& hash : hashes) lowered.push_back(base::ToLower(hash));
  return lowered;
}

std::set<std::string> Agent::protectedHashes() const {
  std::set<std::string> hashes;
  for (const auto& path : onaccess::CriticalFiles()) {
    // An empty hash is left out, so a critical file that yields none adds nothing to the set.
    if (std::string hash = onaccess::HashFile(path); !hash.empty()) hashes.insert(std::move(hash));
  }
  return hashes;
}

std::vector<std::string> Agent::indicators() const {
  if (!State.Policy) return {};
  std::vector<std::string> listed = definitionIndicators(lowerHashes(State.Policy->Document.IOCs.SHA256));
  const std::set<std::string> guarded = protectedHashes();
  // With a and b listed and b protected, only a is left to act on.
  std::erase_if(listed, [&](const std::string& hash) { return guarded.contains(hash); });
  return listed;
}

void Agent::syncGuard() {
  if (!State.Policy) return;
  const auto& document = State.Policy->Document;
  // Unlike the result of indicators(), this list still holds protected hashes: SetRules gets the
  // guarded set beside it and returns the refused ones, each of which becomes an event.
  const std::vector<std::string> hashes = definitionIndicators(lowerHashes(document.IOCs.SHA256));
  const std::vector<std::string> names(document.Processes.Blocked.begin(), document.Processes.Blocked.end());
  const std::set<std::string> guarded = protectedHashes();
  const std::vector<std::string> exclusions(document.Exclusions.Paths.begin(), document.Exclusions.Paths.end());
  for (const auto& refused : scanner->SetRules(hashes, names, guarded, match::Compile(exclusions))) {
    emit("policy.ignored_indicator", "medium", "T1562.001",
         "Indicador ignorado: coincide con un binario crítico del sistema", {},
         {{"sha256", base::json::Value::String(refused)}});
  }
  // Starts as off; the branches below replace it when application control is on.
  modules_["applications"] = "apagado";
  syncEngine();

  const std::string& mode = document.OnAccess.Mode;
  if (mode.empty() || mode == "off") {
    stopGuard();
    modules_["onaccess"] = "apagado";
    if (appListOn(document.Applications.Mode)) {
      modules_["applications"] = "sin efecto: necesita el análisis al acceso";
    }
    return;
  }
  if (appListOn(document.Applications.Mode)) modules_["applications"] = "activo: " + document.Applications.Mode;
  if (dynamic_cast<const enforce::DryRunner*>(Runner.get()) != nullptr || !live_) {
    modules_["onaccess"] = "simulado";
    return;
  }
  std::string key = mode;
  // Mode x with paths /a and /b gives x|/a|/b, so a changed mode, path or path order restarts the
  // monitor and an equal key leaves it running.
  for (const auto& path : document.OnAccess.Paths) key += "|" + path;
  if (key == guardKey) return;
  // This also empties guardKey, so after a failed start the next call cannot return early on an
  // equal key.
  stopGuard();
  onaccess::Config config{.Mode = mode, .Paths = document.OnAccess.Paths, .Exempt = {static_cast<int32_t>(::getpid())}};
  auto started = startGuard(config, guardSettings(), [this](const onaccess::Finding& finding) { deliver(finding); });
  if (!started) {
    if (started.error().Is(onaccess::ErrOnAccessUnsupported())) {
      modules_["onaccess"] = "no disponible en esta plataforma";
    } else {
      modules_["onaccess"] = "error: " + started.error().message();
      emit("module.error", "high", "T1562.001", "No se pudo activar el análisis al acceso", {},
           {{"error", base::json::Value::String(started.error().message())}});
    }
    return;  // the key is not kept: the next application tries again
  }
  monitor = std::move(*started);
  guardKey = std::move(key);
  modules_["onaccess"] = "activo: " + mode;
}

void Agent::stopGuard() {
  if (monitor) monitor->Close();
  monitor.reset();
  guardKey.clear();
}

void Agent::pushGuard() {
  if (!monitor) return;
  if (auto applied = monitor->Apply(guardSettings()); !applied) {
    // The error text travels in Path, because this finding concerns the monitor and not a file.
    deliver({.Path = applied.error().message(), .Reason = "stopped"});
  }
}

void Agent::deliver(const onaccess::Finding& finding) const {
  if (!findings.TrySend(finding)) scanner->Stats.Overflow.fetch_add(1);
}

void Agent::checkGuard() {
  if (monitor && !monitor->Alive()) deliver({.Path = "el guardián terminó", .Reason = "stopped"});
  if (guardLost && State.Policy) {
    // Cleared before the call, so a loss flagged while syncGuard runs is kept for the next check.
    guardLost = false;
    syncGuard();
  }
  if (monitor) {
    const onaccess::Counters counters = monitor->Stats();
    const std::string mode = State.Policy ? State.Policy->Document.OnAccess.Mode : "";
    // The last figure sums three causes: 2 skipped, 1 monitor overflow and 3 findings refused by
    // the queue show as 6.
    modules_["onaccess"] = fmt::format("activo: {}, {} revisados, {} bloqueados, {} excluidos, {} sin revisar", mode,
                                       counters.Checked, counters.Denied, counters.Excluded,
                                       counters.Skipped + counters.Overflow + scanner->Stats.Overflow.load());
  }
}

}  // namespace agent
