// The behaviour telemetry driver: the activity watcher on a task of its own
// while the policy's behaviour mode is on, and the main task's handling of
// what it delivers: events at most once a minute per rule and command, and
// under "block" the end of the offending process.
#include "internal/agent/telemetry_driver.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

#include "internal/agent/agent.h"
#include "internal/host/processes.h"
#include "internal/host/start_time.h"
#include "internal/telemetry/rewrites.h"

namespace agent {
namespace {

using base::json::Value;

constexpr auto kRewriteWindow = std::chrono::seconds(10);
constexpr int kRenameThreshold = 20;
constexpr int kReplaceThreshold = 30;
// The longest that stopTelemetry holds up the main task before it sets a slow watcher aside.
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr auto kReportGap = std::chrono::seconds(60);
// Bounds the memory of past reports. At 1024 keys the whole map is cleared, so a repeat can then
// be reported before its minute is over.
constexpr size_t kMaxReported = 1024;
// Start times read at different moments and precisions (ps gives whole
// seconds) still name the same process within this.
constexpr auto kSameStart = std::chrono::seconds(1);
constexpr auto kFailureRetry = std::chrono::milliseconds(100);

// An empty mode counts as off and any other text as on. An unknown mode therefore reports matches
// but ends nothing, since ending a process needs exactly "block".
bool behaviorOn(const std::string& mode) { return !mode.empty() && mode != "off"; }

std::string remoteText(std::string_view address, int port) {
  if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
  return fmt::format("{}:{}", address, port);
}

// The ancestry of pid, or a chain of pid alone when the tracker has none.
telemetry::Chain chainOf(const telemetry::Tracker& tracker, int64_t pid) {
  telemetry::Chain chain = tracker.Ancestry(pid);
  // Keeps the chain non-empty, which deliver and endObserved rely on when they call back().
  if (chain.empty()) chain.push_back({.PID = pid});
  return chain;
}

// Prefers the time already recorded and asks the system only when there is none. The range check
// comes before the narrowing to int. A zero result means unknown, and endObserved then refuses to
// end the process.
base::Time startedAt(const protocol::ProcessInfo& process) {
  if (!process.StartedAt.IsZero()) return process.StartedAt;
  if (process.PID < 1 || process.PID > INT_MAX) return {};
  return host::ProcessStartTime(static_cast<int>(process.PID)).value_or(base::Time());
}

// The watcher task: runs the activity watch and delivers what the rules find.
void watch(const base::Context& context, const telemetry::ActivityConfig& config, telemetry::ActivityStats& stats,
           const watcherLinks& links, const base::Channel<bool>& done) {
  const std::unique_ptr<telemetry::Rewrites> rewrites =
      telemetry::NewRewrites(kRewriteWindow, kRenameThreshold, kReplaceThreshold);
  telemetry::Tracker& tracker = *links.tracker;
  const auto deliver = [&](telemetry::Chain chain, std::vector<telemetry::Behavior> matches,
                           base::Map<Value> details) {
    // Taken before the chain is moved into the delivery below.
    const base::Time started = startedAt(chain.back());
    observed delivery{.chain = std::move(chain),
                      .matches = std::move(matches),
                      .details = std::move(details),
                      .started = started,
                      .run = links.run};
    // Never waits for room: on a full queue the delivery is dropped and counted, so a busy main
    // task does not hold up the reading of events.
    if (!links.behaviors.TrySend(std::move(delivery))) links.scanner->Stats.Overflow.fetch_add(1);
  };

  telemetry::ActivityHandlers handlers;
  handlers.onProcess = [&](const protocol::ProcessInfo& process) {
    telemetry::Chain chain = tracker.Observe(process);
    // The agent's own tools are recorded, never judged.
    if (process.PPID == links.self) return;
    // The rules get the whole ancestry and not just the new process, so they can judge who
    // launched it.
    std::vector<telemetry::Behavior> matches = telemetry::Evaluate(chain);
    if (!matches.empty()) deliver(std::move(chain), std::move(matches), {});
  };
  // Process ids are reused; without this a new process could inherit the rewrite counts of a
  // finished one.
  handlers.onExit = [&](int64_t pid) { rewrites->Forget(pid); };
  handlers.onFile = [&](const telemetry::FileActivity& file) {
    if (file.PID == links.self) return;
    telemetry::FileActivity activity = file;
    // The parent is filled in from the tracker, with 0 when it is not known.
    activity.PPID = tracker.Parent(file.PID).value_or(0);
    std::optional<telemetry::Behavior> rewrite = rewrites->Observe(activity);
    if (!rewrite) return;
    // Copied out first, because the call below also moves the rewrite and the order in which
    // arguments are evaluated is not fixed.
    const int64_t pid = rewrite->PID;
    deliver(chainOf(tracker, pid), {std::move(*rewrite)}, {{"file", Value::String(activity.Path)}});
  };
  handlers.onConnect = [&](int64_t pid, std::string_view address, int port) {
    if (pid == links.self) return;
    telemetry::Chain chain = chainOf(tracker, pid);
    std::vector<telemetry::Behavior> matches = telemetry::EvaluateConnection(chain, address);
    if (matches.empty()) return;
    deliver(std::move(chain), std::move(matches), {{"remote", Value::String(remoteText(address, port))}});
  };

  // The handlers capture local objects by reference, so they are valid only while this call runs.
  // When it returns without an error nothing is queued; the closed channel alone tells that the
  // task ended.
  const base::Status watched = telemetry::WatchActivity(context, config, stats, handlers);
  if (!watched) {
    // The failure must reach the main task, which restarts the watcher; room
    // is waited for until the watcher is stopped.
    observed failure{.failure = watched.error(), .run = links.run};
    while (!context.Done() && !links.behaviors.TrySend(failure)) context.Wait(kFailureRetry);
  }
  done.Close();
}

}  // namespace

activityState::activityState(const base::Context& parent, telemetry::ActivityConfig config)
    : config(config), context(base::WithCancel(parent)) {}

// Nothing is sent on done, only its closing makes the receive ready. A closed channel stays ready,
// so this can be asked again and keeps answering true.
bool activityState::Ended(std::chrono::nanoseconds wait) const {
  bool ended = false;
  base::Select().OnRecv(done, [&](std::optional<bool>) { ended = true; }).OnTimer(wait, [] {}).Wait();
  return ended;
}

telemetry::ActivityConfig activityConfig(const protocol::BehaviorSection& section) {
  const protocol::BehaviorETW& etw = section.ETW;
  // Capped before the cast to int: a budget of 5000000000 becomes 2147483647 instead of wrapping.
  // Normalized then deals with values of 0 or less.
  const int64_t budget = std::min<int64_t>(etw.MaxEventsPerSecond, INT_MAX);
  return telemetry::ActivityConfig{.Files = etw.Files.value_or(true),
                                   .Network = etw.Network.value_or(true),
                                   .MaxEventsPerSecond = static_cast<int>(budget)}
      .Normalized();
}

// Goes through the JSON text to reuse the form in which process records are already written.
// Should parsing fail, the detail is an empty value.
base::json::Value chainValue(const telemetry::Chain& chain) {
  return base::json::Parse(base::json::Marshal(chain)).value_or(Value());
}

std::unique_ptr<activityState> startWatcher(const base::Context& parent, telemetry::ActivityConfig config,
                                            watcherLinks links) {
  auto state = std::make_unique<activityState>(parent, config);
  // The task holds its own copies of the context, stats, links and channel and no pointer to the
  // activityState, so the owner can be moved while the task runs.
  state->task = std::jthread([context = state->context, config, stats = state->stats, links = std::move(links),
                              done = state->done] { watch(context, config, *stats, links, done); });
  return state;
}

// Brings the watcher in line with the policy and can be called repeatedly: it stops the watcher
// when the mode is off, restarts it when the configuration changed, starts it when none runs and
// otherwise refreshes the status. Without a policy nothing changes.
void Agent::syncTelemetry(const base::Context& context) {
  if (!State.Policy) return;
  const protocol::BehaviorSection& section = State.Policy->Document.Behavior;
  if (!behaviorOn(section.Mode)) {
    stopTelemetry();
    modules_["behavior"] = "apagado";
    return;
  }
  if (dynamic_cast<const enforce::DryRunner*>(Runner.get()) != nullptr || !live_) return;
  const telemetry::ActivityConfig config = activityConfig(section);
  // Both sides have been normalized, so two budgets that normalize to the same number do not cause
  // a restart.
  if (watching && activity->config != config) stopTelemetry();
  if (watching) {
    behaviorStatus();
    return;
  }
  watching = true;
  modules_["behavior"] = "activo";
  seedTracker(*tracker);
  // After a failure the old activityState is still held; this assignment destroys it, which joins
  // its finished task. The new run number lets handleBehavior recognise failures from earlier
  // runs.
  activity = startWatcher(context, config,
                          {.tracker = tracker,
                           .behaviors = behaviors,
                           .scanner = scanner,
                           .self = static_cast<int64_t>(::getpid()),
                           .run = ++watcherRuns});
}

void Agent::stopTelemetry() {
  if (!watching) return;
  activity->context.Cancel();
  // Destroying the state joins the task and could block without limit, so a watcher that misses
  // the deadline is moved to stoppedWatchers instead.
  if (!activity->Ended(kStopWait)) {
    log("la telemetría de procesos no terminó a tiempo; se la deja terminar aparte");
    // Drops the watchers that have ended meanwhile, waiting at most 10 ms for each.
    std::erase_if(stoppedWatchers, [](const auto& stopped) { return stopped->Ended(std::chrono::milliseconds(10)); });
    stoppedWatchers.push_back(std::move(activity));
  }
  // Does nothing when the state was moved away above; otherwise it joins a task that has already
  // closed its channel.
  activity.reset();
  watching = false;
}

void Agent::behaviorStatus() {
  if (!watching || !activity) return;
  // The counters are atomic, so the main task can read them while the watcher is still counting.
  const telemetry::ActivityStats& stats = *activity->stats;
  modules_["behavior"] = fmt::format(
      "activo (eslogger: procesos, archivos {}; macOS no informa conexiones): {} eventos, {} descartados por el "
      "límite de {}/s, {} sin leer",
      activity->config.Files, stats.Events.load(), stats.Dropped.load(), activity->config.MaxEventsPerSecond,
      stats.Unparsed.load());
}

// Ends the acting process, the last of the chain, and returns true only when the kill succeeded.
// Each refusal is logged with its reason and returns false, so the event is still reported, but as
// not blocked.
bool Agent::endObserved(const observed& delivery) {
  const int64_t pid = delivery.chain.back().PID;
  // Ids below 2 are process 1 and the values that kill reads as process groups. The upper limit
  // guards the casts to int below.
  if (pid < 2 || pid > INT_MAX || pid == ::getpid()) {
    log(fmt::format("no se detiene el proceso {}: identificador no permitido", pid));
    return false;
  }
  if (delivery.started.IsZero()) {
    log(fmt::format("no se detiene el proceso {}: se desconoce cuándo empezó", pid));
    return false;
  }
  auto current = host::ProcessStartTime(static_cast<int>(pid));
  if (!current) {
    log(fmt::format("no se detiene el proceso {}: {}", pid, current.error().message()));
    return false;
  }
  // A recorded start of 10:00:05 against 10:00:05.7 now differs by 0.7 s and passes; 10:00:09
  // would mean that the id has passed to another process.
  if (std::chrono::abs(current->Sub(delivery.started)) > kSameStart) {
    log(fmt::format("no se detiene el proceso {}: el identificador ya es de otro proceso", pid));
    return false;
  }
  if (auto killed = host::Kill(static_cast<int>(pid)); !killed) {
    log(fmt::format("no se detiene el proceso {}: {}", pid, killed.error().message()));
    return false;
  }
  return true;
}

void Agent::handleBehavior(const base::Context& context, const observed& delivery) {
  if (delivery.failure) {
    // A failure of a watcher stopped since then says nothing of the current one.
    if (delivery.run != watcherRuns) return;
    // Lets the next syncTelemetry start a new watcher.
    watching = false;
    const base::Error& failure = *delivery.failure;
    modules_["behavior"] = "no disponible: " + failure.message();
    // A system without support is shown in the module status but raises no event, since trying
    // again would only repeat it.
    if (failure.Is(telemetry::ErrTelemetryUnsupported())) return;
    emit("module.error", "medium", "", "Telemetría de procesos detenida", {},
         {{"error", Value::String(failure.message())}});
    return;
  }
  if (delivery.chain.empty() || !State.Policy) return;
  // Read when the delivery is handled, not when it was queued, so a policy change in between
  // already applies.
  const std::string mode = State.Policy->Document.Behavior.Mode;
  if (!behaviorOn(mode)) return;
  const protocol::ProcessInfo& process = delivery.chain.back();
  const base::Time now = env.now();
  for (const telemetry::Behavior& rule : delivery.matches) {
    // The process id is left out on purpose of the key's effect: launching one command fifty times
    // within a minute gives one event per rule, not fifty.
    const std::string key = rule.ID + "|" + process.Command;
    if (auto last = reported.find(key); last != reported.end() && now.Sub(last->second) < kReportGap) continue;
    if (reported.size() >= kMaxReported) reported.clear();
    reported[key] = now;

    base::Map<Value> details = {{"rule", Value::String(rule.ID)},
                                {"pid", Value::Int(process.PID)},
                                {"path", Value::String(process.Path)},
                                {"command", Value::String(process.Command)},
                                {"user", Value::String(process.User)},
                                {"chain", chainValue(delivery.chain)},
                                {"blocked", Value::Bool(false)}};
    // Added after the fixed details, so an entry with the same name would replace the fixed one.
    for (const auto& [name, value] : delivery.details) details[name] = value;
    protocol::Event event{.Kind = "behavior.match",
                          .Severity = rule.Severity,
                          .Technique = rule.Technique,
                          .Summary = rule.Title,
                          .Details = std::move(details)};
    // endObserved stands last because it acts: the process is touched only if both the rule and
    // the mode call for it. The event says blocked only after the kill succeeded.
    if (rule.Block && mode == "block" && endObserved(delivery)) {
      event.Details["blocked"] = Value::Bool(true);
      event.Summary += " (detenido)";
    }
    // Comes before emit, which takes the event by move and leaves nothing to respond to.
    respond(context, event);
    emit(std::move(event));
  }
}

}  // namespace agent
