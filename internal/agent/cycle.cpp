// One check-in cycle, the local cycle, the farewell and the release hand-off.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/client.h"
#include "internal/protocol/signed.h"
#include "internal/update/manifest.h"

namespace agent {
namespace {

constexpr size_t kMaxCommands = 500;
constexpr auto kSlowCycle = std::chrono::seconds(2);
constexpr auto kSlowStep = std::chrono::seconds(1);

int64_t millisOf(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

base::Result<std::chrono::nanoseconds> Agent::Cycle(const base::Context& context) {
  const auto& clock = env.clock;
  const base::SteadyTime start = clock->Now();
  std::vector<std::string> slow;
  // Runs one step and notes it when it took a second or more.
  const auto timed = [&](const std::string& name, const auto& step) {
    const base::SteadyTime begun = clock->Now();
    step();
    const auto took = clock->Now() - begun;
    if (took >= kSlowStep) slow.push_back(fmt::format("{} {} ms", name, millisOf(took)));
  };
  struct SlowLog {
    const Agent* self;
    const std::shared_ptr<const base::Clock>& clock;
    base::SteadyTime start;
    std::vector<std::string>& slow;
    ~SlowLog() {
      const auto took = clock->Now() - start;
      if (took >= kSlowCycle) self->log(fmt::format("ciclo lento: {} ms ({})", millisOf(took), fmt::join(slow, ", ")));
    }
  } slowLog{this, clock, start, slow};

  State.AliveAt = env.now();
  reportRollbacks();

  const bool isQuick = quick && pollEvery.count() > 0;
  if (!isQuick || clock->Now() - watchedAt_ >= pollEvery) {
    timed("vigilancia", [&] { watch(context); });
    watchedAt_ = clock->Now();
  }
  quick = false;

  if (State.Policy) forwardLogons();
  checkGuard();
  if (State.Policy) {
    syncClam(context);
    refreshWebRules();
    recheckVPN();
  }
  if (Local()) return localCycle();

  protocol::Checkin checkin = gatherCheckin();
  checkin.Posture = collectPosture();
  protocol::CheckinReply reply;
  if (auto sent = post(context, *client, url("/v1/fleet/checkin"), authorization(), checkin, reply); !sent) {
    (void)State.Save(StatePath);
    return base::Fail(sent.error());
  }

  State.Pending.SetNil();
  State.Results.SetNil();
  State.ContactAt = env.now().UTC();
  if (!reply.Company.empty()) State.Company = reply.Company;
  commitUpdate();
  if (!State.Isolated) {
    (void)controlEndpoints();
    publishIsolation();
  }

  bool applied = false;
  applyAnswer(context, reply, slow, applied);
  const bool staged = takeUpdate(context, reply.Update);
  if (State.Policy) policyVersion.store(State.Policy->Version);
  cycles.fetch_add(1);
  cycled.TrySend(true);
  State.Modules = modules_;
  if (auto saved = State.Save(StatePath); !saved) return base::Fail(saved.error());
  if (staged) return base::Fail(update::ErrNewVersion());

  pollEvery = reply.PollSeconds > 0 ? std::chrono::seconds(reply.PollSeconds) : intervals.poll;
  if (!State.Results.empty() || !State.Pending.empty() || applied) return intervals.quick;
  return pollEvery;
}

void Agent::applyAnswer(const base::Context& context, const protocol::CheckinReply& reply,
                        std::vector<std::string>& slow, bool& applied) {
  const auto& clock = env.clock;
  if (reply.Policy && key_) {
    const int64_t appliedVersion = State.Policy ? State.Policy->Version : 0;
    auto policy = protocol::OpenPolicy(*key_, reply.Policy->Payload, reply.Policy->Signature, appliedVersion);
    if (!policy) {
      emit("agent.tamper", "high", "T1562.001", "Política rechazada: " + policy.error().message(), {});
    } else {
      State.Policy = std::move(*policy);
      overlayShields(State, Platform);
      const base::SteadyTime begun = clock->Now();
      applyPolicy(context);
      if (const auto took = clock->Now() - begun; took >= kSlowStep) {
        slow.push_back(fmt::format("política {} ms", millisOf(took)));
      }
      applied = true;
    }
  }
  for (const auto& envelope : reply.Commands) {
    if (!key_) break;
    auto command = protocol::OpenCommand(*key_, envelope.Payload, envelope.Signature, State.AgentID, env.now());
    if (!command) {
      emit("agent.tamper", "high", "T1562.001", "Comando rechazado: " + command.error().message(), {});
      continue;
    }
    if (std::find(State.Commands.begin(), State.Commands.end(), command->ID) != State.Commands.end()) continue;
    State.Commands.push_back(command->ID);
    if (State.Commands.size() > kMaxCommands) {
      State.Commands.erase(State.Commands.begin(), State.Commands.end() - kMaxCommands);
    }
    log(fmt::format("comando {} {}", command->Type, command->ID));
    const base::SteadyTime begun = clock->Now();
    protocol::Result result = execute(context, *command);
    if (const auto took = clock->Now() - begun; took >= kSlowStep) {
      slow.push_back(fmt::format("orden {} {} ms", command->Type, millisOf(took)));
    }
    if (!result.ID.empty()) State.Results.push_back(std::move(result));
  }
}

protocol::Checkin Agent::gatherCheckin() {
  auto [ips, macs] = env.addresses();
  protocol::Checkin checkin;
  checkin.IPs = std::move(ips);
  checkin.MACs = std::move(macs);
  checkin.PolicyVersion = State.Policy ? State.Policy->Version : 0;
  behaviorStatus();
  checkin.Hostname = env.hostname();
  checkin.AgentVersion = Version;
  checkin.OSVersion = env.osVersion();
  checkin.Modules = modules_;
  checkin.Isolated = State.Isolated;
  if (!State.Pending.empty()) checkin.Events = State.Pending;
  if (!State.Results.empty()) checkin.Results = State.Results;
  checkin.Neighbors = env.neighbors();
  checkin.Definitions = State.Definitions;
  return checkin;
}

base::Result<std::chrono::nanoseconds> Agent::localCycle() {
  State.Results.SetNil();
  State.Modules = modules_;
  if (auto saved = State.Save(StatePath); !saved) return base::Fail(saved.error());
  pollEvery = State.Policy && State.Policy->Document.PollSeconds > 0
                  ? std::chrono::seconds(State.Policy->Document.PollSeconds)
                  : intervals.localPoll;
  return pollEvery;
}

base::Status Agent::Farewell(const base::Context& context, protocol::Event event) {
  if (event.OccurredAt.IsZero()) event.OccurredAt = env.now().UTC();
  if (Local()) return {};
  auto [ips, macs] = env.addresses();
  protocol::Checkin checkin;
  checkin.Hostname = env.hostname();
  checkin.AgentVersion = Version;
  checkin.OSVersion = env.osVersion();
  checkin.IPs = std::move(ips);
  checkin.MACs = std::move(macs);
  checkin.Modules = State.Modules;
  checkin.PolicyVersion = State.Policy ? State.Policy->Version : 0;
  checkin.Isolated = State.Isolated;
  checkin.Events = State.Pending;
  checkin.Events.push_back(std::move(event));
  if (!State.Results.empty()) checkin.Results = State.Results;
  checkin.Definitions = State.Definitions;
  protocol::CheckinReply ignored;
  return post(context, *client, url("/v1/fleet/checkin"), authorization(), checkin, ignored);
}

std::optional<protocol::Posture> Agent::collectPosture() {
  if (!live_) return std::nullopt;
  {
    std::lock_guard lock(postureMu_);
    if (postureReady_) {
      std::optional<protocol::Posture> report = std::move(postureReady_);
      postureReady_.reset();
      State.PostureAt = env.now();
      return report;
    }
  }
  if (env.now().Sub(State.PostureAt) < intervals.postureEvery) return std::nullopt;
  bool idle = false;
  if (!collecting_.compare_exchange_strong(idle, true)) return std::nullopt;
  if (postureTask_.joinable()) postureTask_.join();  // the previous task has ended
  postureTask_ = std::jthread([this, collect = env.collectPosture] {
    if (collect) {
      protocol::Posture report = collect();
      std::lock_guard lock(postureMu_);
      postureReady_ = std::move(report);
    }
    collecting_.store(false);
  });
  return std::nullopt;
}

void Agent::forwardLogons() {
  // Logon records exist only on Windows: this build always decides off.
  const base::Time now = env.now();
  if (now.Sub(logonsChecked_) > std::chrono::minutes(5)) {
    logonsChecked_ = now;
    logonsOn_ = false;
  }
}

void Agent::commitUpdate() {
  if (!Updates) return;
  auto committed = Updates->Commit(Version);
  if (!committed) {
    log("no se pudo confirmar la versión: " + committed.error().message());
    return;
  }
  if (*committed) {
    emit("update.installed", "info", "", "Agente actualizado a " + Version, {},
         {{"version", base::json::Value::String(Version)}});
  }
}

void Agent::reportRollbacks() {
  if (!Updates) return;
  for (const auto& failure : Updates->Unreported()) {
    emit("update.rolled_back", "high", "", "Actualización revertida: " + failure.Version, {},
         {{"version", base::json::Value::String(failure.Version)},
          {"reason", base::json::Value::String(failure.Reason)},
          {"running", base::json::Value::String(Version)}});
  }
}

bool Agent::takeUpdate(const base::Context& context, const std::optional<protocol::Envelope>& notice) {
  if (!notice || !Updates || State.Isolated || env.now().Before(updateAfter_)) return false;
  auto manifest = Updates->Open(notice->Payload, notice->Signature);
  if (!manifest) {
    updateAfter_ = env.now().Add(intervals.updatePause);
    emit("agent.tamper", "high", "T1562.001", "Actualización rechazada: " + manifest.error().message(), {});
    return false;
  }
  if (update::Compare(manifest->Version, Version) <= 0 || Updates->Failed(manifest->Version)) return false;
  const base::Context limited = base::WithTimeout(context, intervals.stageLimit);
  if (auto staged = Updates->Stage(limited, notice->Payload, notice->Signature, *manifest); !staged) {
    updateAfter_ = env.now().Add(intervals.updatePause);
    emit("update.failed", "medium", "", "No se pudo descargar la versión " + manifest->Version, {},
         {{"error", base::json::Value::String(staged.error().message())}});
    return false;
  }
  log("versión " + manifest->Version + " lista");
  return true;
}

}  // namespace agent
