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

// Runs step and notes it in slow ("<name> <n> ms") when it took a second or more.
void timed(const base::Clock& clock, std::vector<std::string>& slow, std::string_view name,
           const std::function<void()>& step) {
  // The time comes from the steady clock, so a change of the wall clock does not distort it.
  const base::SteadyTime begun = clock.Now();
  step();
  const auto took = clock.Now() - begun;
  if (took >= kSlowStep) slow.push_back(fmt::format("{} {} ms", name, millisOf(took)));
}

// What every check-in tells of the computer and the agent.
protocol::Checkin hostCheckin(const Agent& agent) {
  auto [ips, macs] = agent.env.addresses();
  protocol::Checkin checkin;
  checkin.Hostname = agent.env.hostname();
  checkin.AgentVersion = agent.Version;
  checkin.OSVersion = agent.env.osVersion();
  checkin.IPs = std::move(ips);
  checkin.MACs = std::move(macs);
  checkin.PolicyVersion = agent.State.Policy ? agent.State.Policy->Version : 0;
  checkin.Isolated = agent.State.Isolated;
  // An empty list is not copied, so the field stays null in the JSON instead of becoming [].
  if (!agent.State.Results.empty()) checkin.Results = agent.State.Results;
  checkin.Definitions = agent.State.Definitions;
  return checkin;
}

}  // namespace

// Zero and negative seconds mean the fallback. The longest whole delay is 9,223,372,036 s; one
// second more would overflow the nanosecond count, so it saturates.
std::chrono::nanoseconds pollDelay(int64_t seconds, std::chrono::nanoseconds fallback) {
  if (seconds <= 0) return fallback;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
  if (seconds > kLongest.count()) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

// Runs the local work, then sends one check-in and applies its answer, and returns how long to
// wait before the next cycle. A release that is ready also ends as an error, so the caller must
// tell update::ErrNewVersion from a failed check-in.
base::Result<std::chrono::nanoseconds> Agent::Cycle(const base::Context& context) {
  const auto& clock = env.clock;
  const base::SteadyTime start = clock->Now();
  std::vector<std::string> slow;
  // Logs from its destructor so that every return below is covered. It refers to slow and clock,
  // which are declared first and so outlive it.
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
  // Quick follow-up cycles skip the watch until a whole poll interval has passed since the last
  // one: with 30 s, cycles 250 ms apart do not each repeat it.
  if (!isQuick || clock->Now() - watchedAt_ >= pollEvery) {
    timed(*clock, slow, "vigilancia", [&] { watch(context); });
    watchedAt_ = clock->Now();
  }
  quick = false;

  checkGuard();
  if (State.Policy) {
    syncClam();
    refreshWebRules();
    recheckVPN(context);
  }
  if (Local()) return localCycle();

  protocol::Checkin checkin = gatherCheckin();
  checkin.Posture = collectPosture(context);
  protocol::CheckinReply reply;
  // On failure Pending and Results stay queued and are saved for the next try; the check-in's
  // error is the one returned even if saving fails.
  if (auto sent = post(context, *client, url("/v1/fleet/checkin"), authorization(), checkin, reply); !sent) {
    (void)State.Save(StatePath);
    return base::Fail(sent.error());
  }

  // The console has accepted the check-in, so what it carried is cleared now, before the answer is
  // applied: events and results added below belong to the next one.
  State.Pending.SetNil();
  State.Results.SetNil();
  State.ContactAt = env.now().UTC();
  if (!reply.Company.empty()) State.Company = reply.Company;
  // A successful check-in is what confirms the running version.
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
  // The state is saved before a staged release ends the cycle, so the queues, the policy and the
  // command identifiers survive the hand-off.
  if (auto saved = State.Save(StatePath); !saved) return base::Fail(saved.error());
  if (staged) return base::Fail(update::ErrNewVersion());

  pollEvery = pollDelay(reply.PollSeconds, intervals.poll);
  if (!State.Results.empty() || !State.Pending.empty() || applied) return intervals.quick;
  return pollEvery;
}

void Agent::applyAnswer(const base::Context& context, const protocol::CheckinReply& reply,
                        std::vector<std::string>& slow, bool& applied) {
  // The policy goes before the commands. Version 0 stands for none applied yet; an equal version
  // is accepted again and an older one is refused.
  if (reply.Policy && key_) {
    const int64_t appliedVersion = State.Policy ? State.Policy->Version : 0;
    auto policy = protocol::OpenPolicy(*key_, reply.Policy->Payload, reply.Policy->Signature, appliedVersion);
    if (!policy) {
      emit("agent.tamper", "high", "T1562.001", "Política rechazada: " + policy.error().message(), {});
    } else {
      State.Policy = std::move(*policy);
      overlayShields(State, Platform);
      timed(*env.clock, slow, "política", [&] { applyPolicy(context); });
      applied = true;
    }
  }
  for (const auto& envelope : reply.Commands) {
    if (!key_) break;
    // Each command is checked for signature, addressee and time on its own, so one refusal does
    // not stop the rest.
    auto command = protocol::OpenCommand(*key_, envelope.Payload, envelope.Signature, State.AgentID, env.now());
    if (!command) {
      emit("agent.tamper", "high", "T1562.001", "Comando rechazado: " + command.error().message(), {});
      continue;
    }
    // A repeat is dropped without a result. The identifier is noted before the command runs, so a
    // failed command is not tried again either.
    if (std::find(State.Commands.begin(), State.Commands.end(), command->ID) != State.Commands.end()) continue;
    State.Commands.push_back(command->ID);
    if (State.Commands.size() > kMaxCommands) {
      State.Commands.erase(State.Commands.begin(), State.Commands.end() - kMaxCommands);
    }
    log(fmt::format("comando {} {}", command->Type, command->ID));
    protocol::Result result;
    timed(*env.clock, slow, "orden " + command->Type, [&] { result = execute(context, *command); });
    if (!result.ID.empty()) State.Results.push_back(std::move(result));
  }
}

protocol::Checkin Agent::gatherCheckin() {
  behaviorStatus();
  protocol::Checkin checkin = hostCheckin(*this);
  checkin.Modules = modules_;
  if (!State.Pending.empty()) checkin.Events = State.Pending;
  checkin.Neighbors = env.neighbors();
  return checkin;
}

base::Result<std::chrono::nanoseconds> Agent::localCycle() {
  State.Results.SetNil();
  State.Modules = modules_;
  if (auto saved = State.Save(StatePath); !saved) return base::Fail(saved.error());
  pollEvery = pollDelay(State.Policy ? State.Policy->Document.PollSeconds : 0, intervals.localPoll);
  return pollEvery;
}

// Sends a last event together with the queued ones, and leaves State unchanged. The modules come
// from State, the table last stored there. The answer is not applied but still has to decode for
// success.
base::Status Agent::Farewell(const base::Context& context, protocol::Event event) {
  if (event.OccurredAt.IsZero()) event.OccurredAt = env.now().UTC();
  if (Local()) return {};
  protocol::Checkin checkin = hostCheckin(*this);
  checkin.Modules = State.Modules;
  checkin.Events = State.Pending;
  checkin.Events.push_back(std::move(event));
  protocol::CheckinReply ignored;
  return post(context, *client, url("/v1/fleet/checkin"), authorization(), checkin, ignored);
}

// Collects in a background task so that a slow collection does not hold up the check-in: one cycle
// starts it and a later one takes the report. The interval runs from the moment a report is taken,
// not from the start.
std::optional<protocol::Posture> Agent::collectPosture(const base::Context& context) {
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
  // Only one collection runs at a time; a cycle that finds one running goes on without a report.
  if (!collecting_.compare_exchange_strong(idle, true)) return std::nullopt;
  if (postureTask_.joinable()) postureTask_.join();  // the previous task has ended
  // The collection outlives this cycle but not the agent's work.
  postureContext_ = base::WithCancel(runCtx ? *runCtx : context);
  // The function and context are captured by value, so the task does not read env or
  // postureContext_ while a cycle may change them. The report is stored before collecting_ is
  // cleared, so no cycle starts another task between the two.
  postureTask_ = std::jthread([this, collect = env.collectPosture, ctx = postureContext_] {
    if (collect) {
      protocol::Posture report = collect(ctx);
      std::lock_guard lock(postureMu_);
      postureReady_ = std::move(report);
    }
    collecting_.store(false);
  });
  return std::nullopt;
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

// Runs before the check-in is gathered, so these events leave with the same cycle's check-in.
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
  // No release is taken while isolated, nor during the pause after a refused or failed one.
  if (!notice || !Updates || State.Isolated || env.now().Before(updateAfter_)) return false;
  auto manifest = Updates->Open(notice->Payload, notice->Signature);
  if (!manifest) {
    updateAfter_ = env.now().Add(intervals.updatePause);
    emit("agent.tamper", "high", "T1562.001", "Actualización rechazada: " + manifest.error().message(), {});
    return false;
  }
  // An equal, older or earlier failed version is passed over without an event or a pause.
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
