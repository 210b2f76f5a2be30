// The agent's answer to what its detectors find: quarantine, the policy's
// playbooks, restores from quarantine, the ransomware decoys and the
// periodic checks of a cycle. Everything here runs on the main task.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/base/unicode.h"
#include "internal/detect/quarantine.h"
#include "internal/engine/path_facts.h"
#include "internal/onaccess/scanner.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Processes started this long before a decoy alarm are named in it.
constexpr auto kRecentWindow = std::chrono::seconds(120);

// Place on the scale, from info at 0 to critical at 4. Text outside it, the empty string included,
// gives 0, so a playbook whose MinSeverity is empty or misspelt applies to events of every
// severity.
int severityRank(std::string_view severity) {
  static constexpr std::string_view kRanks[] = {"info", "low", "medium", "high", "critical"};
  for (size_t i = 0; i < std::size(kRanks); ++i) {
    if (kRanks[i] == severity) return static_cast<int>(i);
  }
  return 0;
}

// Gives an empty name when the path ends in a slash.
std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Gives "" both for a missing key and for a value that is not a string, so handleMatch can test
// one thing before it tries the quarantine.
std::string textDetail(const protocol::Event& event, const std::string& key) {
  auto found = event.Details.find(key);
  if (found == event.Details.end() || found->second.type() != Value::Type::String) return "";
  return found->second.text();
}

// An event may arrive with nil Details, as in respond, so the map is created before it is written.
// An entry already under the key is replaced.
void setDetail(protocol::Event& event, const std::string& key, Value value) {
  if (event.Details.IsNil()) event.Details.MakeEmpty();
  event.Details[key] = std::move(value);
}

}  // namespace

// The folder sits beside the state file: with StatePath /x/state.json it is /x/quarantine. It is
// worked out on each call, so it follows StatePath.
std::string Agent::quarantineDir() const { return (fs::path(StatePath).parent_path() / "quarantine").string(); }

// Builds the event without sending it. The caller's details are kept, except that path, sha256,
// verdict, score and rules are overwritten. Severity follows the verdict and the path, not the
// score.
protocol::Event engineEvent(const std::string& path, const std::string& sha256, const std::string& verdict,
                            int64_t score, base::Map<base::json::Value> details,
                            const std::vector<std::string>& rules) {
  if (details.IsNil()) details.MakeEmpty();
  details["path"] = Value::String(path);
  details["sha256"] = Value::String(sha256);
  details["verdict"] = Value::String(verdict);
  details["score"] = Value::Int(score);
  // The key is written even when no rule matched, then as an empty array, so readers of the event
  // need not handle its absence.
  Value::Array ids;
  for (const auto& rule : rules) ids.push_back(Value::String(rule));
  details["rules"] = Value::MakeArray(std::move(ids));
  protocol::Event event{.Kind = "engine.detection",
                        .Severity = "medium",
                        .Technique = "T1204.002",
                        .Summary = "Archivo sospechoso: " + baseName(path),
                        .Details = std::move(details)};
  if (verdict == "malicious") {
    // A system file stays at medium even with a malicious verdict, so a playbook with a minimum of
    // high does not act on it.
    if (engine::SystemFile(path)) {
      event.Summary = "Archivo del sistema para revisar: " + baseName(path);
    } else {
      event.Severity = "high";
      event.Summary = "Archivo malicioso por análisis: " + baseName(path);
    }
  }
  return event;
}

// Chooses the event by Reason. For "stopped" and "degraded" Path carries an error text instead of
// a file, so both are dealt with before anything reads Path as a path. A reason not named here
// falls through to the indicator match at the end.
void Agent::handleFinding(const base::Context& context, const onaccess::Finding& finding) {
  if (finding.Reason == "stopped") {
    stopGuard();
    guardLost = true;
    modules_["onaccess"] = "error: " + finding.Path;
    emit("module.error", "high", "T1562.001", "El análisis al acceso se detuvo", {},
         {{"error", Value::String(finding.Path)}});
    return;
  }
  if (finding.Reason == "degraded") {
    emit("module.error", "medium", "", "El guardián no pudo aplicar la política", {},
         {{"error", Value::String(finding.Path)}});
    return;
  }
  const std::string name = baseName(finding.Path);
  base::Map<Value> details = {{"path", Value::String(finding.Path)},
                              {"pid", Value::Int(finding.PID)},
                              {"process", Value::String(finding.Process)},
                              {"blocked", Value::Bool(finding.Blocked)}};
  // The key is left out when the tracker knows no ancestry for the PID, rather than sent empty.
  if (auto chain = tracker->Ancestry(finding.PID); !chain.empty()) details["chain"] = chainValue(chain);
  // Part of the keys in seen: the same file and hash is reported once as let through and once more
  // as blocked. Changed content has another hash and so counts as new.
  const std::string blocked = finding.Blocked ? "true" : "false";
  if (finding.Reason == "app") {
    if (!seen.insert(fmt::format("app|{}|{}|{}", finding.Path, finding.SHA256, blocked)).second) return;
    details["sha256"] = Value::String(finding.SHA256);
    if (finding.Blocked) {
      emit("application.blocked", "medium", "T1204.002", "Programa no permitido bloqueado: " + name, {},
           std::move(details));
    } else {
      emit("application.audit", "low", "", "Programa fuera de la lista permitida: " + name, {}, std::move(details));
    }
    return;
  }
  // Blocked processes are not checked against seen, so each attempt gives an event, and that event
  // has no sha256.
  if (finding.Reason == "process") {
    protocol::Event event{.Kind = "process.blocked",
                          .Severity = "high",
                          .Technique = "T1059",
                          .Summary = "Ejecución bloqueada: " + name,
                          .Details = std::move(details)};
    // Must come before emit, since respond writes the playbook's outcome into the event and emit
    // takes the event away.
    respond(context, event);
    emit(std::move(event));
    return;
  }
  if (finding.Reason == "engine") {
    if (!seen.insert(fmt::format("engine|{}|{}|{}", finding.Path, finding.SHA256, blocked)).second) return;
    protocol::Event event = engineEvent(finding.Path, finding.SHA256, finding.Verdict, finding.Score,
                                        std::move(details), finding.Rules);
    // A detection that was not blocked is only reported; quarantine and playbooks are reached
    // through handleMatch, for blocked ones.
    if (!finding.Blocked) {
      emit(std::move(event));
      return;
    }
    // Replaces only the summary from engineEvent; the severity stays, so a blocked system file is
    // still medium.
    event.Summary = "Ejecución bloqueada por análisis: " + name;
    handleMatch(context, std::move(event));
    return;
  }
  details["sha256"] = Value::String(finding.SHA256);
  handleMatch(context, protocol::Event{.Kind = "ioc.match",
                                       .Severity = "high",
                                       .Technique = "T1204.002",
                                       .Summary = (finding.Blocked ? "Acceso bloqueado a archivo con indicador conocido: "
                                                                   : "Archivo con indicador conocido: ") +
                                                  name,
                                       .Details = std::move(details)});
}

// Applies the policy's playbooks to the event and records the outcome in its Details. Isolation is
// the one action carried out here; a playbook with another action is passed over.
void Agent::respond(const base::Context& context, protocol::Event& event) {
  if (!State.Policy) return;
  const int rank = severityRank(event.Severity);
  for (const auto& playbook : State.Policy->Document.Playbooks) {
    // With a minimum of high, rank 3, a medium event, rank 2, is skipped.
    if (rank < severityRank(playbook.MinSeverity)) continue;
    if (!playbook.Technique.empty() && playbook.Technique != event.Technique) continue;
    // Once one playbook has isolated the machine the later ones are skipped, so "playbook" names
    // the first that succeeded.
    if (playbook.Action != "isolate" || State.Isolated) continue;
    // A failure does not end the loop: the next matching playbook tries again. If that one
    // succeeds, the event holds both playbookError and playbook.
    if (auto isolated = isolate(context); !isolated) {
      setDetail(event, "playbookError", Value::String(isolated.error().message()));
      continue;
    }
    setDetail(event, "playbook", Value::String(playbook.ID));
    log(fmt::format("playbook {}: equipo aislado", playbook.ID));
  }
}

// Takes the event by value because it adds to it on the way: first the quarantine result, then the
// playbook's, and only then is it emitted.
void Agent::handleMatch(const base::Context& context, protocol::Event event) {
  const std::string path = textDetail(event, "path");
  const std::string hash = textDetail(event, "sha256");
  // Runs before the quarantine, so it gets the details as they were at detection.
  if (event.Kind == "ioc.match") recordAppControl(path, hash, event.Details);
  if (State.Policy && State.Policy->Document.Scan.Quarantine && !path.empty() && !hash.empty()) {
    // The hash goes along so that a file changed since detection is refused. A failure is noted in
    // the event, and playbooks and report still follow.
    auto entry = detect::Quarantine(path, quarantineDir(), hash);
    if (!entry) {
      setDetail(event, "quarantineError", Value::String(entry.error().message()));
    } else {
      setDetail(event, "quarantineId", Value::String(entry->ID));
      event.Summary += " (en cuarentena)";
    }
  }
  respond(context, event);
  emit(std::move(event));
}

base::Status Agent::restore(const std::string& id) {
  const std::string folder = quarantineDir();
  // Reads the entry without taking the file out, so a refusal below leaves it in quarantine.
  auto entry = detect::Inspect(id, folder);
  if (!entry) return base::Fail(entry.error());
  const std::vector<std::string> listed = indicators();
  // indicators() gives lower-case hashes, so the comparison holds however the policy wrote them.
  if (std::ranges::find(listed, entry->SHA256) != listed.end()) {
    return base::Fail("quite el indicador de la política antes de restaurar");
  }
  auto restored = detect::Restore(id, folder);
  if (!restored) return base::Fail(restored.error());
  // A second copy with the same content finds its hash already recorded; then the list does not
  // grow and the engine is not synced again.
  if (std::ranges::find(State.Restored, restored->SHA256) == State.Restored.end()) {
    State.Restored.push_back(restored->SHA256);
    syncEngine();
  }
  emit("file.restored", "info", "", "Archivo restaurado de la cuarentena: " + baseName(restored->Path), {},
       {{"quarantineId", Value::String(restored->ID)}, {"path", Value::String(restored->Path)}});
  return {};
}

// Returns true when the decoys gave at least one event. Each event passes the playbooks before it
// is queued.
bool Agent::checkCanaries(const base::Context& context) {
  if (!State.Policy) return false;
  auto events = State.Canaries.Check(State.Policy->Document.Ransomware.Directories(Platform));
  const telemetry::Chain recent = tracker->Recent(kRecentWindow);
  for (auto& event : events) {
    if (!recent.empty()) setDetail(event, "recent", chainValue(recent));
    respond(context, event);
    emit(std::move(event));
  }
  return !events.empty();
}

void Agent::watch(const base::Context& context) {
  if (!State.Policy) return;
  checkCanaries(context);
  syncAppControl();
  scheduleScan(context);

  // Refers into State.Policy, so nothing below may replace the policy while it is in use.
  const auto& document = State.Policy->Document;
  if (!document.Processes.Blocked.empty()) {
    std::vector<std::string> blocked;
    for (const auto& name : document.Processes.Blocked) blocked.push_back(base::ToLower(name));
    const int self = ::getpid();
    for (const auto& process : env.processes()) {
      // Whole names are compared, without regard to case: "dormirmucho" matches DormirMucho but
      // not dormirmuchoMas.
      if (std::ranges::find(blocked, base::ToLower(process.Name)) == blocked.end()) continue;
      // init and the agent itself are never ended, whatever the policy names.
      if (process.PID < 2 || process.PID == self) continue;
      std::string summary = "Proceso bloqueado: " + process.Name;
      if (auto killed = host::Kill(process.PID); !killed) {
        summary = "No se pudo detener el proceso bloqueado: " + process.Name;
      }
      emit("process.blocked", "high", "T1059", std::move(summary), {}, {{"pid", Value::Int(process.PID)}});
    }
  }

  // Leaves before State.Volumes is updated. Volumes connected under "allow" are therefore reported
  // as new if the policy later changes and they are still there.
  if (document.Devices.USBStorage == "allow") return;
  const std::vector<std::string> volumes = env.removableVolumes();
  for (const auto& volume : volumes) {
    if (std::ranges::find(State.Volumes, volume) != State.Volumes.end()) continue;
    emit("device.usb_storage", "low", "T1052.001", "Almacenamiento extraíble conectado: " + volume, {});
  }
  // Replaced, not extended: a volume missing from one pass is forgotten and reported again when it
  // returns.
  State.Volumes = volumes;
}

}  // namespace agent
