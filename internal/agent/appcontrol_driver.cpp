// The App Control driver: on Windows, files that matched an indicator of
// compromise join a deny list that is deployed as an App Control policy, so
// that they cannot run even when they come back. Main task only.
#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "internal/agent/agent.h"
#include "internal/appcontrol/authenticode.h"
#include "internal/base/paths.h"
#include "internal/base/unicode.h"
#include "internal/engine/path_facts.h"

namespace agent {
namespace {

using base::json::Value;

// Any other text, such as "off", "report" or an empty mode, counts as no list.
bool listOn(const std::string& mode) { return mode == "audit" || mode == "enforce"; }

// Clamps before narrowing, so a huge policy value cannot wrap: 5000000000 becomes 2147483647,
// where a bare cast would give 705032704.
int entryLimit(int64_t maxEntries) { return static_cast<int>(std::clamp<int64_t>(maxEntries, INT_MIN, INT_MAX)); }

}  // namespace

bool Agent::isSelf(const std::string& path) const {
  // Without the hook or a path from it, no file counts as the agent itself. Otherwise both paths
  // are cleaned and lower-cased, so "sub/../agent.EXE" equals "Agent.exe".
  const std::optional<std::string> own = env.executable ? env.executable() : std::nullopt;
  if (!own) return false;
  return base::ToLower(base::CleanPath(*own)) == base::ToLower(base::CleanPath(path));
}

// The first reason not to deny the file, or none.
std::optional<std::string> Agent::appControlExemption(const std::string& path, const std::string& sha256) const {
  // The order decides which reason is reported when several apply: a system file that is also
  // trusted gives "archivo del sistema".
  if (engine::SystemFile(path)) return "archivo del sistema";
  if (protectedHashes().contains(base::ToLower(sha256))) return "binario crítico";
  if (isSelf(path)) return "el propio agente";
  if (trusted(path)) return "firmado por Microsoft";
  return std::nullopt;
}

// The returns before the first note leave details untouched, so a missing "appControl" key means
// the match was not considered or was already listed.
void Agent::recordAppControl(const std::string& path, const std::string& sha256, base::Map<Value>& details) {
  if (Platform != "windows" || !State.Policy || path.empty() || sha256.empty()) return;
  const protocol::AppControlSection& section = State.Policy->Document.AppControl;
  if (!listOn(section.Mode)) return;
  const auto note = [&details](std::string text) {
    if (details.IsNil()) details.MakeEmpty();
    details["appControl"] = Value::String(std::move(text));
  };
  if (auto reason = appControlExemption(path, sha256)) {
    note("no se bloquea: " + *reason);
    return;
  }
  auto entry = appcontrol::EntryFor(path, sha256, env.now());
  // A file that cannot be made into an entry, such as a script, is not listed; the error's text
  // becomes the detail.
  if (!entry) {
    note("no se bloquea: " + entry.error().message());
    return;
  }
  // Add returns false when the list did not change, as for an image already listed, and then
  // nothing is noted.
  if (!State.AppControl.Add(*entry, entryLimit(section.MaxEntries))) return;
  note("se bloqueará antes de ejecutar");
}

void Agent::syncAppControl() {
  if (!State.Policy) return;
  const protocol::AppControlSection& section = State.Policy->Document.AppControl;
  if (Platform != "windows") {
    if (listOn(section.Mode)) modules_["appcontrol"] = "sin efecto: solo Windows";
    return;
  }
  appcontrol::State& list = State.AppControl;
  // The outcome has three forms: an error, false when nothing had to be done, and true when the
  // deployment changed.
  auto changed = list.Sync(appControl, section.Mode, entryLimit(section.MaxEntries));
  if (!changed) {
    modules_["appcontrol"] = "error: " + changed.error().message();
    emit("module.error", "medium", "", "No se pudo aplicar App Control", {},
         {{"error", Value::String(changed.error().message())}});
    return;
  }
  modules_["appcontrol"] =
      list.Deployed ? fmt::format("activo: {}, {} archivos denegados", list.Mode, list.Entries.size()) : "apagado";
  // The status above is refreshed on each successful call, but the event goes out only on a
  // change.
  if (!*changed) return;
  emit("appcontrol.updated", "info", "", "Lista de bloqueo de App Control actualizada: " + modules_["appcontrol"], {},
       {{"mode", Value::String(section.Mode)},
        {"entries", Value::Int(static_cast<int64_t>(list.Entries.size()))},
        {"deployed", Value::Bool(list.Deployed)},
        {"version", Value::Int(list.Version)}});
}

base::Status Agent::revertAppControl() {
  // Nothing deployed is a success without a hook call. After a failed removal Deployed stays true,
  // so a later call tries again.
  if (!State.AppControl.Deployed) return {};
  auto removed = State.AppControl.Sync(appControl, "off", 0);
  if (!removed) return base::Fail(removed.error());
  return {};
}

}  // namespace agent
