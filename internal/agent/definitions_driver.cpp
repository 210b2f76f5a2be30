// The definitions driver: which detection content the engine is built from
// (the built-in one or a signed package stored beside the state file), the
// look for newer stored packages, and the periodic download from the console.
#include "internal/agent/definitions_driver.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/background.h"
#include "internal/agent/client.h"
#include "internal/definitions/store.h"

namespace agent {
namespace {

using base::json::Value;

// busy stays true until finishDefinitions runs, so a download without an end would block the ones
// after it.
constexpr auto kDownloadLimit = std::chrono::minutes(10);
// 876,000 hours is about 3.2e18 ns, under the int64 limit of about 9.2e18.
constexpr int64_t kMaxUpdateHours = 24 * 365 * 100;

// "device:inode" of a folder; empty when it cannot be examined.
std::string folderIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// One text for several errors, so that it fits status.Error and can be compared with the one
// reported before.
std::string joinErrors(const std::vector<base::Error>& errors) {
  return base::Error::Join(errors).message();
}

}  // namespace

std::string DefinitionsDir(const std::string& statePath) {
  return (std::filesystem::path(statePath).parent_path() / "definitions").string();
}

std::string DefaultConsole() { return VANTOR_DEFAULT_CONSOLE; }

// No policy, zero or a negative number gives 4 hours; 1 gives 1 hour; 1,000,000 is cut to 876,000.
std::chrono::hours Agent::updateInterval() const {
  const int64_t hours = State.Policy ? State.Policy->Document.Engine.ClamAV.UpdateHours : 0;
  // Capped where a time difference in nanoseconds still holds it.
  return std::chrono::hours(hours > 0 ? std::min(hours, kMaxUpdateHours) : 4);
}

// Keys with other prefixes, such as "/a|1" or "prefilter|/d", go when a package is adopted; "app|"
// and "engine|" keys stay.
void Agent::forgetJudged() {
  std::erase_if(seen, [](const std::string& key) { return !key.starts_with("app|") && !key.starts_with("engine|"); });
}

int64_t Agent::definitionsSequence() const {
  return defs.pkg ? defs.pkg->Manifest().Sequence : definitions::Embedded();
}

// Fails only when the key cannot be had. Callers then return quietly, so without a key nothing is
// loaded from the store or downloaded.
base::Result<definitions::Checks> Agent::definitionsChecks() const {
  auto key = defs.key();
  if (!key) return base::Fail(key.error());
  return definitions::Checks{.Key = *key, .AgentVersion = Version, .Loaded = definitionsSequence()};
}

// Changes when either the script model's mode or the loaded sequence changes: "off|0" without a
// detector or package, "enforce|12" with package 12.
std::string Agent::engineKey() const {
  const std::string mode = detector ? detector->ScriptModelMode() : "off";
  return mode + "|" + std::to_string(definitionsSequence());
}

// The embedded status is filled in first, so a missing key or an unusable store leaves the agent
// on the built-in content.
void Agent::startDefinitions() {
  if (defs.started) return;
  defs.started = true;
  const std::optional<engine::Engine> builtin = engine::NewRulesOnly();
  defs.status = protocol::DefinitionsStatus{.Version = builtin ? builtin->RulesVersion() : "",
                                            .Sequence = definitions::Embedded(),
                                            .LoadedAt = env.now().UTC(),
                                            .Source = "embedded"};
  auto checks = definitionsChecks();
  if (!checks) return;
  auto [pkg, errors] = definitions::Store{.Dir = DefinitionsDir(StatePath)}.Latest(*checks);
  if (pkg) adoptDefinitions(std::make_shared<const definitions::Package>(std::move(*pkg)), false);
  // Set after the adoption, which replaces the whole status: an older package can be loaded while
  // a newer folder's error stays visible.
  if (!errors.empty()) defs.status.Error = joinErrors(errors);
}

void Agent::pickDefinitions() {
  const definitions::Store store{.Dir = DefinitionsDir(StatePath)};
  const std::vector<int64_t> stored = store.sequences();
  // Relies on sequences() listing the highest number first.
  const int64_t top = stored.empty() ? 0 : stored.front();
  if (!defs.started || !State.Policy || definitionsSequence() >= top) return;
  // Taken before the look, so a folder replaced during it does not match the recorded identity and
  // is tried again.
  const std::string identity = folderIdentity(store.Dir + "/" + std::to_string(top));
  if (top == defs.refused && identity == defs.refusedIdentity) return;
  auto checks = definitionsChecks();
  if (!checks) return;
  auto [pkg, errors] = store.Latest(*checks);
  if (pkg) {
    adoptDefinitions(std::make_shared<const definitions::Package>(std::move(*pkg)), true);
    // Adoption drops both engines, so they must be synced again here.
    syncEngine();
    return;
  }
  // Recorded even when the look gave no error, so an unusable folder is not opened again on each
  // call.
  defs.refused = top;
  defs.refusedIdentity = identity;
  if (errors.empty()) return;
  std::string text = joinErrors(errors);
  // The same text is already known, for example from startDefinitions after a restart, and gets no
  // second event.
  if (text == defs.status.Error) return;
  defs.status.Error = text;
  emit("definitions.rejected", "medium", "", "Definiciones rechazadas", {}, {{"error", Value::String(std::move(text))}});
}

// Starts at most one download at a time, and only for a live agent. With the default interval, a
// call 3 hours after the last attempt waits and one at 4 hours goes ahead.
void Agent::syncDefinitions() {
  startDefinitions();
  const base::Time now = env.now();
  if (defs.busy || !live_ || now.Sub(State.DefinitionsCheckedAt) < updateInterval()) return;
  auto checks = definitionsChecks();
  if (!checks) return;
  defs.busy = true;
  // Stamped at the start, not on success, so a failed attempt also waits a full interval.
  State.DefinitionsCheckedAt = now.UTC();

  // Only the state's own console gets the agent's token.
  definitions::Source source{.Server = Local() ? defs.defaultServer : State.Server,
                             .Token = Local() ? "" : State.AgentToken};
  // The task works on captured copies and not on the agent, which may be gone before the download
  // ends. The captured client keeps the raw pointer in source valid.
  startBackground([source, checks = std::move(*checks), dir = DefinitionsDir(StatePath), download = defs.download,
                   done = defs.done, client = detachedClient()](const base::Context& process) mutable {
    const base::Context context = base::WithTimeout(process, kDownloadLimit);
    source.Client = client.get();
    auto result = std::make_shared<definitionsResult>();
    auto got = download(context, source, checks);
    if (!got) {
      result->err = got.error();
    } else if (*got) {
      result->pkg = std::make_shared<const definitions::Package>(std::move(**got));
      // A failed save leaves both pkg and err set; finishDefinitions looks at err first, so an
      // unsaved package is not adopted.
      if (auto saved = definitions::Store{.Dir = dir}.Save(*result->pkg); !saved) result->err = saved.error();
    }
    context.Cancel();
    done.Send(std::move(result));
  });
}

void Agent::finishDefinitions(const definitionsResult& result) {
  defs.busy = false;
  if (result.err) {
    defs.status.Error = result.err->message();
    emit("definitions.rejected", "medium", "", "No se pudieron actualizar las definiciones", {},
         {{"error", Value::String(defs.status.Error)}, {"loaded", Value::String(defs.status.Version)}});
    return;
  }
  // The task saves before it hands back, so pickDefinitions may have adopted the same package
  // meanwhile. Then 9 > 9 is false and only the old error is cleared.
  if (result.pkg && result.pkg->Manifest().Sequence > definitionsSequence()) {
    adoptDefinitions(result.pkg, true);
    if (State.Policy) syncEngine();
    return;
  }
  defs.status.Error.clear();
}

// Swaps the package and drops what was built or judged with the previous one. It does not rebuild
// the engines: callers run syncEngine when a policy is there.
void Agent::adoptDefinitions(std::shared_ptr<const definitions::Package> pkg, bool announce) {
  const protocol::DefinitionsStatus previous = defs.status;
  // Still valid after the move below, since defs.pkg then owns the same package.
  const definitions::Manifest& manifest = pkg->Manifest();
  defs.pkg = std::move(pkg);
  defs.status = protocol::DefinitionsStatus{.Version = manifest.Version,
                                            .Sequence = manifest.Sequence,
                                            .LoadedAt = env.now().UTC(),
                                            .Source = "downloaded"};
  detector.reset();
  baseEngine.reset();
  forgetJudged();
  if (prefilter.decider) prefilter.decider->Reset();
  if (announce) {
    const engine::Engine& engine = defs.pkg->Engine();
    emit("definitions.updated", "info", "", "Definiciones actualizadas: " + manifest.Version, {},
         {{"version", Value::String(manifest.Version)},
          {"sequence", Value::Int(manifest.Sequence)},
          {"previous", Value::String(previous.Version)},
          {"previousSequence", Value::Int(previous.Sequence)},
          {"rules", Value::String(engine.RulesVersion())},
          {"model", Value::String(engine.MLModel())},
          {"notes", Value::String(manifest.Notes)}});
  }
  log(fmt::format("definiciones {} (secuencia {}) cargadas", manifest.Version, manifest.Sequence));
}

base::Result<engine::Engine> Agent::newEngine() const {
  if (defs.pkg) return defs.pkg->Engine();
  return engine::NewDefault();
}

std::vector<std::string> Agent::definitionIndicators(const std::vector<std::string>& hashes) const {
  // Without a package the list keeps its order and duplicates; with one it comes back sorted and
  // without repeats.
  if (!defs.pkg) return hashes;
  std::vector<std::string> joined = hashes;
  for (auto& hash : defs.pkg->Indicators()) joined.push_back(std::move(hash));
  // unique only drops equal neighbours, hence the sort first.
  std::ranges::sort(joined);
  joined.erase(std::ranges::unique(joined).begin(), joined.end());
  return joined;
}

std::string Agent::definitionsModule() const {
  const std::string& source = defs.status.Source;
  // An unknown source gives an empty word, as in "r1 (secuencia 3, )".
  const char* word = source == "embedded" ? "incrustadas" : source == "downloaded" ? "descargadas" : "";
  std::string text = fmt::format("{} (secuencia {}, {})", defs.status.Version, defs.status.Sequence, word);
  if (!defs.status.Error.empty()) text += "; último error: " + defs.status.Error;
  return text;
}

std::shared_ptr<base::http::Client> Agent::detachedClient() const {
  // The endpoints are captured at this call, so the client's function answers from that snapshot
  // and not from the agent.
  return newClient([endpoints = isolationSnapshot()] { return endpoints; });
}

}  // namespace agent
