// Scan jobs: a walk of the job's paths that reports indicator matches and
// has every other file judged, on one worker task at a time, its result
// handled on the main task.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "internal/agent/agent.h"
#include "internal/match/set.h"

namespace agent {
namespace {

std::string engineMode(const std::optional<protocol::Policy>& policy) {
  if (!policy || policy->Document.Engine.Mode.empty()) return "off";
  return policy->Document.Engine.Mode;
}

// Walks the job's paths with what it is judged by; with names those sources.
scanDone walkJob(scanJob job, const std::vector<std::string>& iocs, const match::Set& exclusions,
                 const detect::Judge& judge, std::vector<std::string> with) {
  scanDone done{.job = std::move(job)};
  detect::ScanResult result = detect::ScanIOCs(done.job.paths, iocs, done.job.seen, exclusions, judge);
  done.events = std::move(result.events);
  done.scanned = result.scanned;
  done.skipped = result.unread;
  done.excluded = result.excluded;
  done.with = std::move(with);
  return done;
}

}  // namespace

std::pair<std::string, bool> scanMessage(const scanDone& done) {
  if (done.with.empty()) {
    return {fmt::format("no analizado: sin indicadores, motor ni firmas ({} archivos recorridos)", done.scanned), false};
  }
  std::string text = fmt::format("{} archivos analizados, {} sin leer, {} excluidos, {} coincidencias; con {}",
                                 done.scanned, done.skipped, done.excluded, done.events.size(), fmt::join(done.with, ", "));
  if (std::ranges::find(done.with, "firmas ClamAV") == done.with.end()) text += "; sin firmas ClamAV";
  return {std::move(text), true};
}

bool scanDue(const base::Time& last, const base::Time& now, const protocol::PolicyDocument& document) {
  const auto& scan = document.Scan;
  if (scan.IntervalMinutes == 0) return true;
  const auto interval = std::chrono::duration_cast<base::Duration>(std::chrono::minutes(scan.IntervalMinutes));
  if (now.Before(last.Add(interval))) return false;
  if (scan.StartHour == scan.EndHour) return true;
  const time_t seconds = static_cast<time_t>(now.UnixSeconds());
  struct tm local {};
  ::localtime_r(&seconds, &local);
  const int64_t hour = local.tm_hour;
  if (scan.StartHour < scan.EndHour) return scan.StartHour <= hour && hour < scan.EndHour;
  return hour >= scan.StartHour || hour < scan.EndHour;
}

std::vector<std::string> Agent::scanSources(const std::vector<std::string>& iocs) const {
  std::vector<std::string> sources;
  if (!iocs.empty()) sources.push_back(fmt::format("{} indicadores", iocs.size()));
  // The rules engine and the ClamAV signatures join the sources once they are loaded.
  return sources;
}

detect::Judge Agent::inspector(bool /*background*/) const {
  // Neither the engine nor a signature database is loaded by this agent yet.
  return {};
}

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
  if (!command.empty()) State.Scanning.push_back(command);
  return true;
}

match::Set Agent::scanExclusions() const {
  return State.Policy ? match::Compile(State.Policy->Document.Exclusions.Paths) : match::Set();
}

void Agent::launchScan(scanJob job) {
  scanning = true;
  std::vector<std::string> iocs = indicators();
  std::vector<std::string> with = scanSources(iocs);
  // The previous worker handed its result back before this job was launched.
  if (scanTask_.joinable()) scanTask_.join();
  scanTask_ = std::jthread([job = std::move(job), iocs = std::move(iocs), exclusions = scanExclusions(),
                            judge = inspector(true), with = std::move(with), scans = scans]() mutable {
    scans.Send(std::make_shared<scanDone>(walkJob(std::move(job), iocs, exclusions, judge, std::move(with))));
  });
}

scanDone Agent::runScan(scanJob job) {
  const std::vector<std::string> iocs = indicators();
  return walkJob(std::move(job), iocs, scanExclusions(), inspector(false), scanSources(iocs));
}

void Agent::handleScanEvent(const base::Context& context, protocol::Event event) {
  if (event.Kind == "engine.detection") {
    // Engine verdicts are reported; acting on them comes with the engine.
    emit(std::move(event));
    return;
  }
  handleMatch(context, std::move(event));
}

void Agent::finishScan(const base::Context& context, scanDone done) {
  scanning = false;
  for (auto& event : done.events) {
    if (event.Details.IsNil()) event.Details.MakeEmpty();
    event.Details["origin"] = base::json::Value::String("scan");
    handleScanEvent(context, std::move(event));
  }
  const auto [text, ok] = scanMessage(done);
  const scanJob& job = done.job;
  if (!job.command.empty()) {
    std::erase(State.Scanning, job.command);
    State.Results.push_back({.ID = job.command, .OK = ok, .Message = text});
  }
  if (job.scheduled) {
    if (job.clamGen == clamGen) seen.insert(job.seen.begin(), job.seen.end());
    scheduledScan = false;
    State.ScanAt = env.now().UTC();
    modules_["scan"] = fmt::format("activo, {} excluidos", done.excluded);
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

void Agent::scheduleScan(const base::Context& context) {
  const auto& document = State.Policy->Document;
  const bool judging = !document.IOCs.SHA256.empty() || engineMode(State.Policy) != "off";
  if (!judging || document.Scan.Paths.empty() || !scanDue(State.ScanAt, env.now(), document)) return;
  if (scheduledScan) return;
  scheduledScan = true;
  scanJob job{.paths = document.Scan.Paths, .seen = seen, .scheduled = true, .clamGen = clamGen};
  if (!startScan(context, std::move(job))) scheduledScan = false;
}

}  // namespace agent
