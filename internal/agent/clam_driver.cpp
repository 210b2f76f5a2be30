// The ClamAV driver: the compiled signature database kept loaded while the
// policy enables it, refreshed from the mirror on a task of its own, compiled
// by a child process and swapped in whole.
#include "internal/agent/clam_driver.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "internal/agent/agent.h"
#include "internal/agent/background.h"
#include "internal/base/exec.h"
#include "internal/base/gofmt.h"

namespace agent {
namespace {

using base::json::Value;

// Bounds the download only. The compile takes its limit from the background context, not from this
// one, so the two steps may together last up to 40 minutes.
constexpr auto kUpdateLimit = std::chrono::minutes(30);
constexpr auto kCompileLimit = std::chrono::minutes(10);
// 1048576 bytes of output; a child that writes more fails with the error given in compileClam.
constexpr size_t kCompileOutputCap = 1 << 20;

// Guards compilerOverride, which the background task reads while another task may set it.
std::mutex compilerMu;
std::string compilerOverride;

std::optional<std::string> compilerPath() {
  {
    std::lock_guard lock(compilerMu);
    // The copy is made while the lock is held, so a later SetClamCompiler cannot change it under
    // the caller.
    if (!compilerOverride.empty()) return compilerOverride;
  }
  std::error_code failed;
  // The error_code form reports a missing link as no path instead of throwing.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed || self.empty()) return std::nullopt;
  return self.string();
}

// "activo: map[daily:6 main:3]": the versions a loaded DB was compiled from.
std::string activeText(const std::map<std::string, int64_t>& versions) {
  std::map<std::string, std::string> texts;
  for (const auto& [name, version] : versions) texts[name] = std::to_string(version);
  return "activo: " + base::MapString(texts);
}

}  // namespace

void SetClamCompiler(std::string path) {
  std::lock_guard lock(compilerMu);
  compilerOverride = std::move(path);
}

base::Status compileClam(const std::string& dir) {
  const std::optional<std::string> program = compilerPath();
  if (!program) return base::Fail("cannot find executable path");
  // Hangs from the process's background context, so StopBackground also ends a running compile and
  // its join does not wait out the ten minutes.
  const base::Context context = base::WithTimeout(backgroundContext(), kCompileLimit);
  base::RunOutput run = base::Run(context, {.argv = {*program, "clamav-compile", dir}},
                                  {.capture = base::Capture::kMerged,
                                   .output_cap = base::OutputCap{.bytes = kCompileOutputCap,
                                                                 .error = base::Error("la compilación escribió demasiado")}});
  context.Cancel();
  // The child's output is dropped on success; it matters only as the explanation of a failure.
  if (run.status) return {};
  const base::Error& failed = run.status.error();
  return base::Fail(base::Error::WithCause(fmt::format("{}: {}", failed.message(), run.out), failed));
}

std::optional<clamav::Detection> clamHit(const clamav::DB& db, const std::string& path, const base::LogFunc& log) {
  auto scanned = db.ScanFile(path);
  if (scanned) return *scanned;
  const base::Error& failed = scanned.error();
  // Only scans cut short by a bound are logged, and only with a log function. Other failures, such
  // as an unreadable file, look the same to the caller as no match.
  if ((failed.Is(clamav::ErrTimeUp()) || failed.Is(clamav::ErrTooManyHits())) && log)
    log(fmt::format("{}: {}", base::Quote(path), failed.message()));
  return std::nullopt;
}

std::optional<protocol::Event> clamEvent(const clamav::DB* db, const std::string& path, const std::string& sha256,
                                         const base::LogFunc& log) {
  // No DB is a normal state: the engine is off or its signatures have not arrived yet.
  if (db == nullptr) return std::nullopt;
  const std::optional<clamav::Detection> found = clamHit(*db, path, log);
  if (!found) return std::nullopt;
  const clamav::Detection& hit = *found;
  protocol::Event event = engineEvent(path, sha256, "malicious", 100,
                                      {{"partial", Value::Bool(false)},
                                       {"source", Value::String("clamav")},
                                       {"signature", Value::String(hit.Name)},
                                       {"signatureKind", Value::String(hit.Kind)}},
                                      {"clamav:" + hit.Name});
  // Replaces the event's summary with the signature and the bare file name: "/tmp/a.exe" matched
  // by "X" gives "ClamAV: X en a.exe".
  event.Summary = "ClamAV: " + hit.Name + " en " + std::filesystem::path(path).filename().string();
  return event;
}

clamav::Store Agent::clamStore() const {
  // The directory sits beside the state file: a StatePath of "/data/state.json" gives
  // "/data/clamav". Client is borrowed from the agent, so a store that goes to a background task
  // needs another client first.
  return clamav::Store{.Dir = (std::filesystem::path(StatePath).parent_path() / "clamav").string(),
                       .Client = client.get(),
                       .UserAgent = "Sentrovane-Agent/" + Version};
}

void Agent::syncClam() {
  if (!State.Policy) return;
  const auto& document = State.Policy->Document;
  if (!document.Engine.ClamAV.Enabled || engineMode(State.Policy) == "off") {
    // Drops only the agent's reference; a scan that holds its own shared pointer finishes with the
    // old DB.
    clam.store(nullptr);
    modules_["clamav"] = "apagado";
    return;
  }
  clamav::Store store = clamStore();
  // Tries the cache compiled earlier, so signatures are in force after a restart without a
  // download. A failure is not reported, since the update below can build a new one.
  if (!clam.load()) {
    if (auto opened = store.Open()) clam.store(std::move(*opened));
  }
  const std::shared_ptr<const clamav::DB> db = clam.load();
  // What the loaded DB was compiled from, not what is stored: a download
  // that was never compiled is not in force.
  std::optional<std::map<std::string, int64_t>> loaded;
  if (db) loaded = clamav::CompiledVersions(*db);
  if (loaded) {
    modules_["clamav"] = activeText(*loaded);
  } else if (!clamBusy) {
    modules_["clamav"] = "esperando firmas";
  }

  const std::string& mirror = document.Engine.ClamAV.Mirror;
  const base::Time now = env.now();
  // One update at a time, only when live and with a mirror, and not before the interval since the
  // last start has passed.
  if (clamBusy || !live_ || mirror.empty() || now.Sub(State.ClamAVCheckedAt) < updateInterval()) return;
  clamBusy = true;
  // Set at the start, so an update that fails also waits a full interval instead of trying again
  // on each step.
  State.ClamAVCheckedAt = now.UTC();
  // Captures copies and shared owners, never the agent, which may be gone before the work ends.
  // The lambda is mutable because it changes its copy of the store.
  startBackground([store, mirror, loaded, compile = CompileClam, done = clamDone,
                   client = detachedClient()](const base::Context& process) mutable {
    const base::Context context = base::WithTimeout(process, kUpdateLimit);
    // Replaces the agent's client pointer, which came along in the copied store, with the client
    // this task owns.
    store.Client = client.get();
    auto result = std::make_shared<clamResult>();
    const clamav::Updated updated = store.Update(context, mirror);
    std::vector<base::Error> failures;
    if (!updated.Status) failures.push_back(updated.Status.error());
    // Compiled whenever what is stored differs from what is loaded, even
    // after a round that failed in part or a compile that failed before, so
    // that stored signatures never stay out of force.
    const bool differs = store.Versions() != loaded.value_or(std::map<std::string, int64_t>{});
    // With {daily:6, main:3} loaded and {daily:7, main:3} stored, the versions differ, so daily 7
    // is compiled even if the download of main failed. If the versions are equal and nothing
    // changed, the result carries neither DB nor error.
    if ((updated.Status && (updated.Changed || !loaded)) || differs) {
      // Open runs only after a successful compile, and db is set only when both succeed; otherwise
      // the loaded DB stays in force.
      if (auto compiled = compile(store.Dir); !compiled) {
        failures.push_back(compiled.error());
      } else if (auto opened = store.Open(); !opened) {
        failures.push_back(opened.error());
      } else {
        result->db = std::move(*opened);
      }
    }
    if (!failures.empty()) result->err = base::Error::Join(failures);
    context.Cancel();
    // Sent on failure as well, because only finishClam clears clamBusy; without a result no later
    // update would start.
    done.Send(std::move(result));
  });
}

void Agent::finishClam(const clamResult& result) {
  clamBusy = false;
  if (result.db) {
    // The new DB is in place before clamGen rises and forgetJudged runs, so files looked at again
    // afterwards meet the new signatures.
    clam.store(result.db);
    ++clamGen;
    forgetJudged();
    const std::map<std::string, int64_t> loaded = clamav::CompiledVersions(*result.db);
    modules_["clamav"] = activeText(loaded);
    Value::Object versions;
    for (const auto& [name, version] : loaded) versions.emplace_back(name, Value::Int(version));
    const clamav::Stats& stats = result.db->Stats;
    emit("clamav.updated", "info", "", "Firmas de ClamAV actualizadas", {},
         {{"versions", Value::MakeObject(std::move(versions))},
          {"signatures", Value::Int(stats.Hashes + stats.SectionHashes + stats.Bodies + stats.Logical)}});
  }
  // A failure is reported after a DB that still came back, so the status
  // shows it until the next step.
  if (result.err) {
    modules_["clamav"] = "error: " + result.err->message();
    emit("module.error", "medium", "", "No se pudieron actualizar las firmas de ClamAV", {},
         {{"error", Value::String(result.err->message())}});
  }
}

}  // namespace agent
