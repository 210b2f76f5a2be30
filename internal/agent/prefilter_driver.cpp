// The driver pre-filter: a connection to the file-system filter driver whose
// questions are answered by a decider with a verdict cache under the policy
// the launch watcher hands over every second, and the refusals the main task
// reports and answers.
#include "internal/agent/prefilter_driver.h"

#include <filesystem>

#include "internal/agent/agent.h"
#include "internal/agent/launch_driver.h"
#include "internal/prefilter/port.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

constexpr int kWarmers = 2;

// The port of Connect, which this build has no protocol for.
class driverPort : public prefilterPort {
 public:
  explicit driverPort(std::unique_ptr<prefilter::Port> port) : port_(std::move(port)) {}
  // Close's status is dropped because a destructor has no caller to return it to.
  ~driverPort() override { (void)port_->Close(); }
  base::Status Serve(const base::Context&, const std::function<prefilter::Decision(const prefilter::Asked&)>&) override {
    // Fails at once without calling the answer function, so serve() sees an opened port followed
    // by a lost connection and waits reconnect, not retry.
    return base::Fail(prefilter::ErrNoDriver());
  }

 private:
  std::unique_ptr<prefilter::Port> port_;
};

}  // namespace

// A connection error is passed on unchanged, since serve() puts its message in the health text. On
// success the wrapper takes sole ownership of the port and closes it when destroyed.
base::Result<std::unique_ptr<prefilterPort>> connectDriver() {
  auto port = prefilter::Connect();
  if (!port) return base::Fail(port.error());
  return std::make_unique<driverPort>(std::move(*port));
}

// Each round opens a port, serves it until it ends, then waits. A failed connection waits retry
// and a lost one waits reconnect. The port lives until the end of its round, so it is still held
// during the reconnect wait.
void prefilterState::serve(const base::Context& context) {
  while (!context.Done()) {
    auto port = connect();
    if (!port) {
      publish("sin driver VantorFlt: " + port.error().message());
      context.Wait(retry);
      continue;
    }
    publish("activo: el driver consulta antes de ejecutar");
    auto served = (*port)->Serve(context, [this](const prefilter::Asked& asked) {
      // Loaded anew for each question, so a replaced policy applies from the next one without
      // reconnecting. The local shared_ptr keeps this policy alive through Decide even if the main
      // task stores another meanwhile.
      const std::shared_ptr<const prefilter::Policy> current = policy.load();
      prefilter::Decision decision = decider->Decide(current.get(), asked.Path);
      // The send's result is ignored: the driver gets its answer whatever becomes of the report.
      if (!decision.Allow) hits.TrySend(prefilterHit{.asked = asked, .decision = decision});
      return decision;
    });
    // Leaves before publishing, so an ordered stop does not show up as a lost connection.
    if (context.Done()) return;
    publish("desconectado del driver: " + (served ? std::string("el driver cerró la conexión") : served.error().message()));
    context.Wait(reconnect);
  }
}

// Meant to be called repeatedly: every call refreshes the policy, the analysis and the health
// text, while the tasks start once, on the first call with a context.
void Agent::syncPrefilter(const base::Context* context, prefilter::Policy policy) {
  prefilter.policy.store(std::make_shared<const prefilter::Policy>(std::move(policy)));
  prefilter.analyze.store(std::make_shared<const prefilter::AnalyzeFunc>(launchAnalysis()));
  if (detector) {
    const std::string key = engineKey();
    if (key != prefilter.mode) {
      // Verdicts cached under another engine key no longer hold. The new analysis is stored above
      // first, so lookups after the reset use it. On the first call there is no decider yet and
      // only the key is recorded.
      if (prefilter.decider) prefilter.decider->Reset();
      prefilter.mode = key;
    }
  }
  if (auto status = prefilter.status.load()) modules_["prefilter"] = *status;
  if (prefilter.started || context == nullptr) return;
  prefilter.started = true;

  // The decider is built once, so it gets a function that looks up the current analysis on every
  // call. It holds a pointer into the agent, which must outlive it.
  prefilter::AnalyzeFunc analyze = [state = &prefilter](const std::string& path) {
    const std::shared_ptr<const prefilter::AnalyzeFunc> current = state->analyze.load();
    if (!current || !*current) return engine::failureResult(std::string(engine::notes::kIncomplete));
    return (*current)(path);
  };
  prefilter::ClamFunc scan = [db = &clam, log = Log](const std::string& path) -> std::optional<std::string> {
    const std::shared_ptr<const clamav::DB> loaded = db->load();
    // With no signature database loaded, the scan answers as it does for a file without a hit.
    if (!loaded) return std::nullopt;
    auto hit = clamHit(*loaded, path, log);
    if (!hit) return std::nullopt;
    return hit->Name;
  };
  prefilter.decider = std::make_shared<prefilter::Decider>(std::move(analyze), std::move(scan));
  prefilter.warmer = std::make_unique<prefilter::Warmer>(*context, prefilter.decider, kWarmers, [state = &prefilter] {
    const std::shared_ptr<const prefilter::Policy> current = state->policy.load();
    return current ? *current : prefilter::Policy{};
  });
  // Started last because serve() uses the decider without a null check.
  prefilter.connection.Start(*context, [state = &prefilter](const base::Context& running) { state->serve(running); });
}

// The connection stops before the warmer goes. started stays true, so a later syncPrefilter does
// not start these tasks again.
void Agent::stopLaunchTasks() {
  sandboxTask.Stop();
  prefilter.connection.Stop();
  prefilter.warmer.reset();
}

void Agent::handlePrefilter(const base::Context& context, const prefilterHit& hit) {
  const std::string& path = hit.asked.Path;
  const prefilter::Decision& decision = hit.decision;
  const std::string& hash = decision.Result.SHA256;
  const std::string name = fs::path(path).filename().string();

  // Sandbox refusals become a sandbox.hold event and end here; the rest go through handleMatch.
  // The key includes the hash, so changed content at the same path is reported again.
  if (decision.Reason.starts_with("sandbox:")) {
    const std::string key = "sandbox|" + path + "|" + hash;
    if (reportedRecently(key)) return;
    noteReported(key);
    std::string summary;
    // These two reasons are final. Any other, such as "sandbox:En análisis", means the file is
    // still held, so noticeHeld runs too.
    if (decision.Reason == "sandbox:malicious" || decision.Reason == "sandbox:blocked-by-admin") {
      summary = "Archivo bloqueado por sandbox: " + name;
    } else {
      summary = "En análisis: " + name;
      noticeHeld(path);
    }
    emit("sandbox.hold", "info", "", std::move(summary), {},
         {{"path", Value::String(path)},
          {"sha256", Value::String(hash)},
          {"blocked", Value::Bool(true)},
          {"beforeExecution", Value::Bool(true)},
          {"reason", Value::String(decision.Reason)}});
    return;
  }

  std::vector<std::string> rules = detectionIDs(decision.Result);
  base::Map<Value> details = {{"pid", Value::Uint(hit.asked.ProcessID)},
                              {"trigger", Value::String("prefilter")},
                              {"operation", Value::String(hit.asked.Operation)},
                              {"blocked", Value::Bool(true)},
                              {"partial", Value::Bool(decision.Result.Partial)}};
  if (!decision.Signature.empty()) {
    rules.push_back("clamav:" + decision.Signature);
    details["source"] = Value::String("clamav");
    details["signature"] = Value::String(decision.Signature);
  }
  addModelScores(details, decision.Result);
  // details is moved away here, so later changes must go through event.Details.
  protocol::Event event =
      engineEvent(path, hash, decision.Result.Verdict, decision.Result.Score, std::move(details), rules);
  if (decision.Reason == "indicator") {
    event.Kind = "ioc.match";
    event.Severity = "high";
    event.Technique = "T1204.002";
    event.Details["path"] = Value::String(path);
    event.Details["sha256"] = Value::String(hash);
  }
  event.Summary = (hit.asked.Operation == "open" ? "Acceso impedido a un archivo malicioso: "
                                                 : "Ejecución impedida antes de arrancar: ") +
                  name;
  // A signature hit outranks the engine's verdict: a result of suspicious with score 30 is
  // reported as malicious and high, with the score left as it was.
  if (decision.Reason == "clamav") {
    event.Details["verdict"] = Value::String("malicious");
    event.Severity = "high";
  }
  const std::string key = "prefilter|" + path + "|" + hash;
  if (reportedRecently(key)) return;
  noteReported(key);
  handleMatch(context, std::move(event));
}

}  // namespace agent
