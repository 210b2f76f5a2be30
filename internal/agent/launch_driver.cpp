// The launch watcher: once a second the running programs are listed, each new
// one is judged by an analyzer task (engine, indicators, download hold), and
// the main task stops the programs that are condemned. The same step hands
// the driver pre-filter its policy. It acts after a program started.
#include "internal/agent/launch_driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/background.h"
#include "internal/base/json.h"
#include "internal/engine/path_facts.h"
#include "internal/trust/checker.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Reports under one key must be at least this far apart: after 59 seconds a repeat is still
// recent, after 60 it is not.
constexpr auto kReportGap = std::chrono::seconds(60);
constexpr size_t kMaxReportKeys = 1024;

// The body of the background task. The cache belongs to this task alone, so it needs no lock. The
// loop ends when the process context is done, when jobs is closed and yields nothing, or when a
// finding can no longer be sent.
void analyze(const base::Context& process, base::Channel<launchJob> jobs, base::Channel<launchFound> found,
             const std::function<bool(const std::string&)>& trusted, const publisherFunc& publisher) {
  launchCache cache;
  for (;;) {
    std::optional<launchJob> job;
    bool ended = false;
    base::Select()
        .OnRecv(jobs, [&](std::optional<launchJob> received) { job = std::move(received); })
        .OnDone(process, [&] { ended = true; })
        .Wait();
    if (ended || !job) return;
    // One job can give two findings, a hold that is only reported and a verdict.
    for (launchFound& finding : judgeLaunch(*job, cache, trusted, publisher)) {
      if (!found.Send(std::move(finding))) return;
    }
  }
}

}  // namespace

// Each score is turned into JSON text and parsed back, which gives it the Value form the event
// details need. A model that gave no score adds no key.
void addModelScores(base::Map<Value>& details, const engine::Result& result) {
  const auto record = [](const engine::MLScore& score) {
    return base::json::Parse(base::json::Marshal(score)).value_or(Value());
  };
  if (result.ML) details["ml"] = record(*result.ML);
  if (result.ScriptML) details["mlScript"] = record(*result.ScriptML);
}

std::vector<std::string> detectionIDs(const engine::Result& result) {
  std::vector<std::string> ids;
  for (const auto& detection : result.Detections) ids.push_back(detection.ID);
  return ids;
}

// Callers share this one object, and handleLaunch recognises it with Is to tell a process that had
// already ended from a stop that failed.
const base::Error& ErrProcessGone() {
  static const base::Error error("el proceso ya no existe");
  return error;
}

size_t launchCache::entryHash::operator()(const entry& e) const noexcept {
  return std::hash<filestamp::Stamp>()(e.stamp) ^ (std::hash<std::string>()(e.key) << 1);
}

// The stamp and the engine key together form the entry, so a changed file or another engine
// setting is analysed anew. The analyze function must not be empty, because a miss calls it at
// once.
engine::Result launchCache::Get(const filestamp::Stamp& stamp, const std::string& key,
                                const prefilter::AnalyzeFunc& analyze) {
  entry wanted{stamp, key};
  if (auto hit = results_.find(wanted); hit != results_.end()) return hit->second;
  engine::Result result = analyze(stamp.Path);
  // The whole cache is dropped when it has grown past the limit. The cost is only that files are
  // analysed again.
  if (results_.size() > kMaxLaunchCache) results_.clear();
  results_.emplace(std::move(wanted), result);
  return result;
}

// The checks run in a fixed order: exclusions, the file's stamp, the engine, allowed hashes, the
// sandbox hold, and then indicators or the verdict. An earlier answer wins, so a hash that is both
// allowed and an indicator gives no finding.
std::vector<launchFound> judgeLaunch(const launchJob& job, launchCache& cache,
                                     const std::function<bool(const std::string&)>& trusted,
                                     const publisherFunc& publisher) {
  const std::string& path = job.process.Path;
  std::vector<launchFound> found;
  if (job.exclusions && job.exclusions->Match(path)) return found;
  auto stamp = filestamp::Of(path);
  if (!stamp) return found;
  engine::Result result = cache.Get(*stamp, job.engineMode, job.analyze);
  const bool system = engine::SystemFile(path);

  // Without a hash neither the allowed list nor the indicators can be consulted, so only the
  // sandbox can object, and it judges by path.
  if (result.SHA256.empty()) {
    if (!job.sandbox || system) return found;
    if (auto answer = job.sandbox->Check(path, ""); !answer.allow) {
      found.push_back({.process = job.process, .result = std::move(result), .sandboxReason = answer.reason});
    }
    return found;
  }
  if (job.allowed && job.allowed->contains(result.SHA256)) return found;
  const bool indicator = job.indicators && job.indicators->contains(result.SHA256);
  // Indicators and malicious files skip the hold, because the code below makes a finding that can
  // stop them.
  if (job.sandbox && !indicator && !system && result.Verdict != engine::kMalicious) {
    const sandboxhold::Answer answer = job.sandbox->Check(path, result.SHA256);
    if (!answer.allow) {
      found.push_back({.process = job.process, .result = std::move(result), .sandboxReason = answer.reason});
      return found;
    }
    // A "report" answer lets the program run, so judging continues. The result is copied here and
    // not moved because the steps below still read it.
    if (answer.reason == "report") found.push_back({.process = job.process, .result = result, .sandboxReason = "report"});
  }
  if (!indicator) {
    if (result.Verdict != engine::kMalicious && result.Verdict != engine::kSuspicious) return found;
    // A trusted signature clears malicious and suspicious verdicts alike, but it is not asked
    // about an indicator, which is reported either way.
    if (trusted && trusted(path)) return found;
    if (result.Verdict == engine::kSuspicious && guestTool(path)) return found;
  }
  launchFound finding{.process = job.process, .result = std::move(result), .indicator = indicator};
  // The publisher is looked up only for a plain suspicion, the one case where handleLaunch may
  // need it to adjust the event.
  if (finding.result.Verdict == engine::kSuspicious && !indicator && publisher) finding.publisher = publisher(path);
  found.push_back(std::move(finding));
  return found;
}

// Both functions share one checker and keep it alive between them. An unsigned file gives an empty
// publisher, which handleLaunch reads as none.
launchWatch::launchWatch() {
  std::shared_ptr<trust::Checker> checker = trust::NewChecker();
  trusted = [checker](const std::string& path) { return checker->PlatformSigned(path); };
  publisher = [checker](const std::string& path) {
    const trust::Checker::PublisherAnswer answer = checker->Publisher(path);
    return answer.Signed ? answer.Publisher : std::string();
  };
}

// Closing both channels ends the analyzer whether it is waiting for a job or sending a finding.
launchWatch::~launchWatch() {
  jobs.Close();
  found.Close();
}

// The task gets its own copies of the channels and functions and never touches this object. A
// change to trusted or publisher after this call therefore doesn't reach the running analyzer.
void launchWatch::startAnalyzer() {
  started = true;
  startBackground([jobs = jobs, found = found, trusted = trusted, publisher = publisher](const base::Context& process) {
    analyze(process, jobs, found, trusted, publisher);
  });
}

// One pass of the watcher: it works out the policy, hands it to the pre-filter, and queues each
// program not seen in the pass before. The judging happens in the analyzer task, so this pass
// doesn't wait for it.
void Agent::checkLaunches() {
  if (Platform != "windows") return;
  const std::string mode = engineMode(State.Policy);
  const std::string hold = State.Policy ? State.Policy->Document.Engine.SandboxHold : "";
  const bool holdOn = hold == "block" || hold == "report";
  // A sandbox hold keeps the watcher on even when the engine mode is "off", but without a detector
  // neither is enough.
  const bool wanted = (mode != "off" || holdOn) && detector != nullptr;
  if (!wanted || !live_) {
    // The pre-filter is told explicitly to turn off, or it would go on applying the last policy it
    // was given.
    prefilter.policy.store(std::make_shared<const prefilter::Policy>(prefilter::Policy{.Mode = "off"}));
    modules_["launch"] = "apagado: necesita el motor activo";
    return;
  }
  // A failed listing leaves launch.known alone, so the next pass still compares with the last good
  // one.
  auto running = launch.list();
  if (!running) {
    modules_["launch"] = "error: " + running.error().message();
    return;
  }
  if (!launch.started) launch.startAnalyzer();

  const base::Context* context = runCtx ? &*runCtx : nullptr;
  if (!sandbox) syncSandbox(context);
  // A null manager is how judgeLaunch learns that no hold applies.
  std::shared_ptr<sandboxhold::Manager> manager = holdOn ? sandbox : nullptr;
  prefilter::AnalyzeFunc analysis = launchAnalysis();
  // The sets are built once per pass and shared by its jobs. They must not change after the first
  // job is queued, because the analyzer reads them from another task.
  auto exclusions = std::make_shared<const match::Set>(scanExclusions());
  auto allowed = std::make_shared<std::set<std::string>>(protectedHashes());
  allowed->insert(State.Restored.begin(), State.Restored.end());
  const std::vector<std::string> listed = indicators();
  auto iocs = std::make_shared<const std::set<std::string>>(listed.begin(), listed.end());

  prefilter::Policy policy{.Mode = mode, .Indicators = *iocs, .Allowed = *allowed, .Exclusions = *exclusions};
  if (manager) {
    // The function holds the manager by shared pointer, so the manager lives as long as a policy
    // that uses it.
    policy.Hold = [manager](const std::string& path, const std::string& sha256) {
      return manager->Check(path, sha256);
    };
    policy.Written = [manager](const std::string& path) { manager->Written(path); };
  }
  syncPrefilter(context, std::move(policy));

  const std::string key = engineKey();
  const int self = ::getpid();
  std::set<std::pair<int, int64_t>> known;
  for (const host::Launch& program : *running) {
    // A PID can be used again after a program ends, so the creation time is part of the identity:
    // PID 40 created at two different times is two programs.
    const auto pair = std::pair(program.PID, program.Created);
    known.insert(pair);
    // The agent itself and programs without a path count as known but are never judged.
    if (launch.known.contains(pair) || program.PID == self || program.Path.empty()) continue;
    launchJob job{.process = program,
                  .analyze = analysis,
                  .engineMode = key,
                  .exclusions = exclusions,
                  .allowed = allowed,
                  .indicators = iocs,
                  .sandbox = manager};
    // TrySend doesn't wait, so a full queue can't hold up the main task. A program that doesn't
    // fit is counted and, being known by then, is not queued by the next pass.
    if (!launch.jobs.TrySend(std::move(job))) ++launch.dropped;
  }
  // Replacing the set and not adding to it forgets programs that have ended, so it stays the size
  // of the running list.
  launch.known = std::move(known);
  modules_["launch"] = fmt::format(
      "activo: {}, análisis al iniciar cada programa (después de arrancar, no antes); {} sin analizar por cola llena",
      mode, launch.dropped);
}

// launch.inspect takes precedence over the detector when it is set. The returned function holds
// the detector and not the agent, since it runs in the analyzer task.
prefilter::AnalyzeFunc Agent::launchAnalysis() const {
  if (launch.inspect) return launch.inspect;
  if (!detector) return {};
  return [detector = detector](const std::string& path) { return detector->AnalyzeFile(path, engine::DefaultLimits()); };
}

bool Agent::reportedRecently(const std::string& key) const {
  const auto last = reported.find(key);
  return last != reported.end() && env.now().Sub(last->second) < kReportGap;
}

// A full table is emptied as a whole. The effect is that some reports may repeat sooner than the
// gap allows.
void Agent::noteReported(const std::string& key) {
  if (reported.size() >= kMaxReportKeys) reported.clear();
  reported[key] = env.now();
}

// Acts on one finding in the main task. A sandbox finding is dealt with completely in the first
// block; the rest become engine or indicator events, and stop the program only under the condition
// worked out below.
void Agent::handleLaunch(const base::Context& context, const launchFound& found) {
  const host::Launch& program = found.process;
  const std::string& path = program.Path;
  const std::string& hash = found.result.SHA256;
  const std::string name = baseName(path);

  if (!found.sandboxReason.empty()) {
    const std::string& reason = found.sandboxReason;
    base::Map<Value> details = {{"path", Value::String(path)},
                                {"sha256", Value::String(hash)},
                                {"pid", Value::Int(program.PID)},
                                {"trigger", Value::String("launch")},
                                {"beforeExecution", Value::Bool(false)}};
    // The stop comes before the check for a recent report, so a program started again within the
    // minute is still stopped, just not reported again.
    if (reason != "report") {
      auto ended = launch.terminate(program.PID, program.Created);
      details["stopped"] = Value::Bool(ended.has_value());
      if (!ended) details["stopError"] = Value::String(ended.error().message());
    }
    // The hash is part of the key, so new content at the same path is reported without waiting.
    const std::string key = "sandbox|" + path + "|" + hash;
    if (reportedRecently(key)) return;
    noteReported(key);
    std::string summary;
    if (reason == "malicious" || reason == "blocked-by-admin") {
      summary = "Archivo bloqueado por sandbox: " + name;
    } else {
      summary = "En análisis: " + name;
      // The notice is only for a file still waiting for its answer, not for one already refused or
      // merely reported.
      if (reason != "report") noticeHeld(path);
    }
    emit("sandbox.hold", "info", "", std::move(summary), {}, std::move(details));
    return;
  }

  base::Map<Value> details = {{"pid", Value::Int(program.PID)},
                              {"process", Value::String(program.Name)},
                              {"parent", Value::Int(program.Parent)},
                              {"trigger", Value::String("launch")},
                              {"partial", Value::Bool(found.result.Partial)}};
  addModelScores(details, found.result);
  if (const telemetry::Chain chain = tracker->Ancestry(program.PID); !chain.empty()) {
    details["chain"] = base::json::Parse(base::json::Marshal(chain)).value_or(Value());
  }
  protocol::Event event = engineEvent(path, hash, found.result.Verdict, found.result.Score, std::move(details),
                                      detectionIDs(found.result));
  if (!found.publisher.empty()) signedSuspicion(event, found.publisher);
  // An indicator overrides what engineEvent chose, since the engine may have found nothing wrong
  // with the file.
  if (found.indicator) {
    event.Kind = "ioc.match";
    event.Severity = "high";
    event.Technique = "T1204.002";
    event.Summary = "Programa con indicador conocido: " + name;
    event.Details["path"] = Value::String(path);
    event.Details["sha256"] = Value::String(hash);
  }
  // An indicator is enough in any engine mode. A verdict stops the program only in "enforce", when
  // it is malicious and the analysis was complete, so a suspicious file or a partial result is
  // just reported. A system file is never stopped.
  const bool stop = !engine::SystemFile(path) &&
                    (found.indicator || (engineMode(State.Policy) == "enforce" &&
                                         found.result.Verdict == engine::kMalicious && !found.result.Partial));
  const std::string key = "launch|" + path + "|" + hash;
  if (!stop) {
    // A finding that stops nothing is reported once for each path and hash, with no time limit,
    // unlike the stops below.
    if (!seen.insert(key).second) return;
    emit(std::move(event));
    return;
  }
  // The creation time goes with the PID so that the stop can be tied to the program that was
  // judged and not to a later one with the same number.
  auto ended = launch.terminate(program.PID, program.Created);
  event.Details["stopped"] = Value::Bool(ended.has_value());
  if (ended) {
    event.Summary = "Proceso detenido al iniciar: " + name;
  } else if (ended.error().Is(ErrProcessGone())) {
    event.Details["stopError"] = Value::String("el proceso ya había terminado");
  } else {
    event.Details["stopError"] = Value::String(ended.error().message());
    event.Summary = "No se pudo detener el proceso: " + name;
  }
  // A stop is always made; a successful one is reported once a minute.
  if (ended && reportedRecently(key)) return;
  // A failed stop gets here each time and is reported each time, and it starts the minute for this
  // key as well.
  noteReported(key);
  handleMatch(context, std::move(event));
}

// The task takes copies of the callback and the path, so it needs nothing from the agent once
// started. Without a callback it does nothing.
void Agent::noticeHeld(const std::string& path) {
  startBackground([notice = sandboxNotice, path](const base::Context&) {
    if (notice) notice(path);
  });
}

}  // namespace agent
