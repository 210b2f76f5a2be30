// Scan jobs: a walk of the job's paths that reports indicator matches and
// has every other file judged by ClamAV and the engine, one job at a time,
// its files hashed and judged on every usable CPU, its result handled on the
// main task.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/clam_driver.h"
#include "internal/base/cpus.h"
#include "internal/base/unicode.h"
#include "internal/engine/path_facts.h"
#include "internal/match/set.h"

namespace agent {
namespace {

using base::json::Value;

// Walks the job's paths with what it is judged by, on workers tasks, until
// done or stopped; with names those sources.
scanDone walkJob(scanJob job, const std::vector<std::string>& iocs, const match::Set& exclusions,
                 const detect::Judge& judge, std::vector<std::string> with, int workers, std::stop_token stop = {}) {
  // The job moves into the result first, and the walk then works on done.job.seen, which
  // finishScan merges into the agent's own set.
  scanDone done{.job = std::move(job)};
  detect::ScanResult result = detect::ScanIOCs(done.job.paths, iocs, done.job.seen, exclusions, judge,
                                               {.workers = workers, .stop = std::move(stop)});
  done.events = std::move(result.events);
  done.scanned = result.scanned;
  done.skipped = result.unread;
  done.excluded = result.excluded;
  done.with = std::move(with);
  return done;
}

}  // namespace

// Returns the report text and whether the scan counts as done; finishScan sends the flag as the
// command's OK. Without any source nothing was judged, so the walk is reported as a failure
// however many files it passed.
std::pair<std::string, bool> scanMessage(const scanDone& done) {
  if (done.with.empty()) {
    return {fmt::format("no analizado: sin indicadores, motor ni firmas ({} archivos recorridos)", done.scanned), false};
  }
  std::string text = fmt::format("{} archivos analizados, {} sin leer, {} excluidos, {} coincidencias; con {}",
                                 done.scanned, done.skipped, done.excluded, done.events.size(), fmt::join(done.with, ", "));
  // The label must equal the one scanSources adds, letter for letter, or the note about missing
  // signatures would appear even when they were used.
  if (std::ranges::find(done.with, "firmas ClamAV") == done.with.end()) text += "; sin firmas ClamAV";
  return {std::move(text), true};
}

bool scanDue(const base::Time& last, const base::Time& now, const protocol::PolicyDocument& document) {
  const auto& scan = document.Scan;
  // An interval of 0 makes a scan due at every call and skips the hour window below.
  if (scan.IntervalMinutes == 0) return true;
  const auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::minutes(scan.IntervalMinutes));
  if (now.Before(last.Add(interval))) return false;
  // Equal hours mean no window: any hour will do.
  if (scan.StartHour == scan.EndHour) return true;
  const time_t seconds = static_cast<time_t>(now.UnixSeconds());
  struct tm local {};
  ::localtime_r(&seconds, &local);
  const int64_t hour = local.tm_hour;
  // The start hour is included and the end hour is not, in local time: with 9 to 17, 16:59 is
  // inside and 17:00 is outside.
  if (scan.StartHour < scan.EndHour) return scan.StartHour <= hour && hour < scan.EndHour;
  // The window passes midnight: with 22 to 6, the hours 23 and 3 are inside, while 6 and 12 are
  // outside.
  return hour >= scan.StartHour || hour < scan.EndHour;
}

// Tells whether a path lies in one of the listed guest tool folders, on any drive, whatever its
// case or slashes. "C:/Program Files/QEMU-GA/a.exe" becomes "\program files\qemu-ga\a.exe" after
// the drive and matches. The closing backslash of each entry keeps longer folder names from
// matching.
bool guestTool(const std::string& path) {
  static constexpr std::string_view kFolders[] = {
      "\\program files\\qemu-ga\\",
      "\\program files\\virtio-win\\",
      "\\program files\\vmware\\vmware tools\\",
      "\\program files\\oracle\\virtualbox guest additions\\",
  };
  std::string text = path;
  std::ranges::replace(text, '/', '\\');
  text = base::ToLower(text);
  if (text.size() <= 2 || text[1] != ':') return false;
  // A path with a parent step can begin with a listed folder and still lead out of it.
  if (text.find("\\..\\") != std::string::npos) return false;
  const std::string_view rest = std::string_view(text).substr(2);
  return std::ranges::any_of(kFolders, [&](std::string_view folder) { return rest.starts_with(folder); });
}

// Turns a suspicious finding on a signed program into an informational one, keeping its details
// and adding the publisher. A missing or non-text path leaves the file name in the summary empty.
void signedSuspicion(protocol::Event& event, const std::string& publisher) {
  const auto path = event.Details.find("path");
  const std::string name =
      path != event.Details.end() && path->second.type() == Value::Type::String ? path->second.text() : "";
  event.Severity = "info";
  event.Summary = "Programa firmado con indicios sospechosos: " + std::filesystem::path(name).filename().string();
  event.Details["signed"] = Value::Bool(true);
  event.Details["publisher"] = Value::String(publisher);
}

std::vector<std::string> Agent::scanSources(const std::vector<std::string>& iocs) const {
  std::vector<std::string> sources;
  if (!iocs.empty()) sources.push_back(fmt::format("{} indicadores", iocs.size()));
  // Indicators count even with the engine off, while the rules and the ClamAV signatures do not.
  if (engineMode(State.Policy) == "off") return sources;
  if (detector) sources.push_back("motor de reglas " + detector->RulesVersion());
  if (clam.load()) sources.push_back("firmas ClamAV");
  return sources;
}

// Builds the function that judges one file. It carries its own copies of what it needs, so scan
// tasks can call it without touching the agent's state, and a change of policy or signatures takes
// effect with the next scan. With nothing to judge by it returns an empty function.
detect::Judge Agent::inspector(bool background) const {
  std::shared_ptr<const clamav::DB> db = clam.load();
  if (engineMode(State.Policy) == "off" || (!detector && !db)) return {};
  std::set<std::string> exempt = protectedHashes();
  exempt.insert(State.Restored.begin(), State.Restored.end());
  return [exempt = std::move(exempt), db = std::move(db), detector = detector, trusted = trusted,
          publisher = publisher, background, log = Log](const std::string& path,
                                             const std::string& sha256) -> std::optional<protocol::Event> {
    // Comes first, so exempt files cost neither an analysis nor a pause.
    if (exempt.contains(sha256)) return std::nullopt;
    // In the background every judgement is followed by a pause as long as
    // it took, so that a scan keeps at most about half of what it could use.
    const auto start = std::chrono::steady_clock::now();
    const auto pause = [&] {
      if (background) std::this_thread::sleep_for(std::chrono::steady_clock::now() - start);
    };
    // A ClamAV hit ends the judgement: the engine is not run, and the trusted and guest tool
    // exceptions below do not apply to it.
    if (auto hit = clamEvent(db.get(), path, sha256, log)) {
      pause();
      return hit;
    }
    if (!detector) {
      pause();
      return std::nullopt;
    }
    const engine::Result result = detector->AnalyzeFile(path, engine::DefaultLimits());
    pause();
    if (result.Verdict != engine::kMalicious && result.Verdict != engine::kSuspicious) return std::nullopt;
    // Asked after the verdict, so just the flagged files pay for this check.
    if (trusted(path)) return std::nullopt;
    // The guest tool folders excuse a suspicious verdict but not a malicious one.
    if (result.Verdict == engine::kSuspicious && guestTool(path)) return std::nullopt;
    base::Map<Value> details = {{"partial", Value::Bool(result.Partial)}};
    const auto record = [](const engine::MLScore& score) {
      // Writing the score as JSON and parsing it back turns it into a Value; if parsing fails, a
      // default Value is stored.
      return base::json::Parse(base::json::Marshal(score)).value_or(Value());
    };
    if (result.ML) details["ml"] = record(*result.ML);
    if (result.ScriptML) details["mlScript"] = record(*result.ScriptML);
    std::vector<std::string> rules;
    for (const auto& detection : result.Detections) rules.push_back(detection.ID);
    protocol::Event event = engineEvent(path, sha256, result.Verdict, result.Score, std::move(details), rules);
    if (result.Verdict == engine::kSuspicious) {
      // The publisher softens suspicious verdicts alone; a malicious file keeps its severity even
      // when signed.
      if (const std::string signer = publisher(path); !signer.empty()) signedSuspicion(event, signer);
    }
    return event;
  };
}

int Agent::scanTasks() const { return scanWorkers > 0 ? scanWorkers : base::AvailableCPUs(); }

// Outside the live loop the scan runs to its end and is handled before this returns. In the live
// loop it is launched, or queued behind the running one; false means the queue was full and
// nothing was changed.
bool Agent::startScan(const base::Context& context, scanJob job) {
  if (!live_) {
    finishScan(context, runScan(std::move(job)));
    return true;
  }
  const std::string command = job.command;
  if (scanning) {
    if (scanQueue.size() >= kMaxWaitingScans) return false;
    scanQueue.push_back(std::move(job));
  } else {
    launchScan(std::move(job));
  }
  // Kept in the state until finishScan removes it, so that a restart in between can report the
  // command as interrupted. Scheduled scans carry no command and are not listed.
  if (!command.empty()) State.Scanning.push_back(command);
  return true;
}

match::Set Agent::scanExclusions() const {
  return State.Policy ? match::Compile(State.Policy->Document.Exclusions.Paths) : match::Set();
}

void Agent::launchScan(scanJob job) {
  scanning = true;
  // Everything the worker needs is gathered here, before its thread starts, so that it does not
  // read the agent while the main task changes it.
  std::vector<std::string> iocs = indicators();
  std::vector<std::string> with = scanSources(iocs);
  // The previous worker handed its result back before this job was launched.
  if (scanTask_.joinable()) scanTask_.join();
  // Dropping the agent stops the worker (nobody would read its result), so
  // that a stop of the service never waits for a long scan.
  scanTask_ = std::jthread([job = std::move(job), iocs = std::move(iocs), exclusions = scanExclusions(),
                            judge = inspector(true), with = std::move(with), workers = scanTasks(),
                            scans = scans](std::stop_token stop) mutable {
    scanDone done = walkJob(std::move(job), iocs, exclusions, judge, std::move(with), workers, stop);
    // A stopped walk covers part of the files, and finishScan would report it as complete, so its
    // result is dropped.
    if (!stop.stop_requested()) scans.Send(std::make_shared<scanDone>(std::move(done)));
  });
}

// The same walk on the caller's own task: it has no stop token and does not pause between files.
scanDone Agent::runScan(scanJob job) {
  const std::vector<std::string> iocs = indicators();
  return walkJob(std::move(job), iocs, scanExclusions(), inspector(false), scanSources(iocs), scanTasks());
}

void Agent::handleScanEvent(const base::Context& context, protocol::Event event) {
  if (event.Kind == "engine.detection") {
    // Only a complete malicious verdict outside the system folders is acted
    // on, and only while the engine enforces.
    const auto detail = [&](const std::string& key) {
      // A missing detail reads as an empty Value. An event without a verdict is therefore not
      // acted on, while one without the partial mark counts as complete.
      const auto found = event.Details.find(key);
      return found == event.Details.end() ? Value() : found->second;
    };
    const Value path = detail("path");
    const bool act = engineMode(State.Policy) == "enforce" && detail("verdict") == Value::String("malicious") &&
                     detail("partial") != Value::Bool(true) &&
                     !(path.type() == Value::Type::String && engine::SystemFile(path.text()));
    if (!act) {
      emit(std::move(event));
      return;
    }
  }
  // Reached by events of other kinds, whatever the engine mode, and by the engine detections that
  // passed the test above.
  handleMatch(context, std::move(event));
}

// Runs on the main task. Events are handled before the command's result is queued, and the next
// waiting scan starts last, when the state of this one is settled.
void Agent::finishScan(const base::Context& context, scanDone done) {
  scanning = false;
  for (auto& event : done.events) {
    if (event.Details.IsNil()) event.Details.MakeEmpty();
    event.Details["origin"] = base::json::Value::String("scan");
    // Moving an event out leaves its slot in the vector, so the match counts taken from
    // done.events.size() below stay right.
    handleScanEvent(context, std::move(event));
  }
  const auto [text, ok] = scanMessage(done);
  const scanJob& job = done.job;
  if (!job.command.empty()) {
    std::erase(State.Scanning, job.command);
    State.Results.push_back({.ID = job.command, .OK = ok, .Message = text});
  }
  if (job.scheduled) {
    // If clamGen changed since the job was made, its seen files are not merged, so the next scan
    // does not skip them on the strength of this one.
    if (job.clamGen == clamGen) seen.insert(job.seen.begin(), job.seen.end());
    scheduledScan = false;
    // Set at the end of the scan, so the interval runs from there and not from the start.
    State.ScanAt = env.now().UTC();
    modules_["scan"] = fmt::format("activo, {} excluidos", done.excluded);
    // With an interval of 0 a scan may follow each call of scheduleScan, so no completion event is
    // sent for those.
    if (State.Policy && State.Policy->Document.Scan.IntervalMinutes > 0) {
      emit("scan.completed", "info", "",
           fmt::format("Escaneo programado: {} archivos, {} coincidencias", done.scanned, done.events.size()), {},
           {{"scanned", base::json::Value::Int(done.scanned)},
            {"unread", base::json::Value::Int(done.skipped)},
            {"excluded", base::json::Value::Int(done.excluded)},
            {"matches", base::json::Value::Int(static_cast<int64_t>(done.events.size()))}});
    }
  }
  if (!scanQueue.empty() && live_) {
    scanJob next = std::move(scanQueue.front());
    scanQueue.pop_front();
    launchScan(std::move(next));
  }
}

// Requires a policy in State, which is read without a check. At most one scheduled scan is
// outstanding, whether running or queued.
void Agent::scheduleScan(const base::Context& context) {
  const auto& document = State.Policy->Document;
  const bool judging = !document.IOCs.SHA256.empty() || engineMode(State.Policy) != "off";
  if (!judging || document.Scan.Paths.empty() || !scanDue(State.ScanAt, env.now(), document)) return;
  if (scheduledScan) return;
  // Must be set before startScan: outside the live loop the scan finishes inside that call and
  // finishScan clears the flag, so setting it afterwards would block later scheduled scans.
  scheduledScan = true;
  scanJob job{.paths = document.Scan.Paths, .seen = seen, .scheduled = true, .clamGen = clamGen};
  // With the queue full the flag is taken back, so the next call tries again.
  if (!startScan(context, std::move(job))) scheduledScan = false;
}

}  // namespace agent
