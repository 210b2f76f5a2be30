// The engine driver: the detector that scans and gates judge by, kept in
// step with the definitions and the policy's script-model mode, and the
// settings the on-access monitor is given.
#include <fmt/format.h>

#include "internal/agent/agent.h"

namespace agent {
namespace {

using base::json::Value;

// The script-model mode an engine takes for the policy's word.
std::string detectorMode(const std::string& word) { return word == "off" || word == "enforce" ? word : "report"; }

// The download hold judges files with the engine even while the engine mode is off.
bool engineWanted(const std::optional<protocol::Policy>& policy) {
  if (engineMode(policy) != "off") return true;
  const std::string hold = policy ? policy->Document.Engine.SandboxHold : "";
  return !hold.empty() && hold != "off";
}

}  // namespace

std::string engineMode(const std::optional<protocol::Policy>& policy) {
  if (!policy || policy->Document.Engine.Mode.empty()) return "off";
  return policy->Document.Engine.Mode;
}

std::string scriptModelMode(const std::optional<protocol::Policy>& policy) {
  if (!policy || policy->Document.Engine.ScriptModel.empty()) return "report";
  return policy->Document.Engine.ScriptModel;
}

void Agent::syncEngine() {
  loadEngine();
  pushGuard();
}

void Agent::loadEngine() {
  syncDefinitions();
  State.Definitions = defs.status;
  modules_["definitions"] = definitionsModule();

  if (!engineWanted(State.Policy)) {
    modules_["engine"] = "apagado";
    syncClam();
    return;
  }
  if (!baseEngine) {
    auto built = newEngine();
    if (!built) {
      modules_["engine"] = "error: " + built.error().message();
      emit("module.error", "high", "", "No se pudo cargar el motor de detección", {},
           {{"error", Value::String(built.error().message())}});
      return;
    }
    baseEngine = std::make_shared<const engine::Engine>(std::move(*built));
  }
  // A new detector only when the mode changes: a running scan holds the
  // previous one, which is never changed.
  const std::string mode = detectorMode(scriptModelMode(State.Policy));
  if (!detector || detector->ScriptModelMode() != mode) {
    detector = std::make_shared<const engine::Engine>(baseEngine->WithScriptModel(mode));
  }
  modules_["engine"] = fmt::format("activo: {}, reglas {} ({}), modelo {}, modelo de scripts en {}",
                                   engineMode(State.Policy), detector->RulesVersion(), detector->ActiveRules(),
                                   detector->MLModel(), detector->ScriptModelMode());
  syncClam();
}

onaccess::Settings Agent::guardSettings() const {
  onaccess::Settings settings;
  const std::set<std::string> guarded = protectedHashes();
  std::vector<std::string> allowed(guarded.begin(), guarded.end());
  settings.Protected = allowed;
  allowed.insert(allowed.end(), State.Restored.begin(), State.Restored.end());
  settings.Allowed = std::move(allowed);
  settings.EngineMode = engineMode(State.Policy);
  settings.DefinitionsDir = DefinitionsDir(StatePath);
  settings.DefinitionsSequence = definitionsSequence();
  if (!State.Policy) return settings;
  const auto& document = State.Policy->Document;
  settings.Hashes = definitionIndicators(lowerHashes(document.IOCs.SHA256));
  settings.Names = document.Processes.Blocked;
  settings.Exclusions = document.Exclusions.Paths;
  settings.AppsMode = document.Applications.Mode;
  settings.AppPaths = document.Applications.AllowedPaths;
  settings.AppHashes = lowerHashes(document.Applications.AllowedSHA256);
  return settings;
}

}  // namespace agent
