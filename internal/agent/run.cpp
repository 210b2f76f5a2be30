// The service loop: cycles, the waits between them, back-off and the live
// channel.
#include <fmt/format.h>

#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/client.h"
#include "internal/base/gofmt.h"

namespace agent {
namespace {

// Ends the listener and the ticker and runs the exit steps on every return.
struct RunGuard {
  // Must be set: the destructor calls it unchecked, and an empty function would throw there and
  // end the program.
  std::function<void()> onExit;
  ~RunGuard() { onExit(); }
};

}  // namespace

// Returns only with an error: the context ended, the console denied the agent, or a new version
// has to take over. Everything before the loop brings the machine back to the saved state.
base::Status Agent::Run(const base::Context& context) {
  live_ = true;
  runCtx = context;
  // Scans listed here belong to an earlier run and cannot finish. Each gets a failed result, and
  // the list is then cleared so that it is not answered twice.
  for (const auto& id : State.Scanning) {
    State.Results.push_back({.ID = id, .OK = false, .Message = "El escaneo se interrumpió porque el agente se reinició"});
  }
  State.Scanning.SetNil();

  // A context of its own, so the listener can be stopped on every return, also when the caller's
  // context is still running.
  const base::Context tasks = base::WithCancel(context);
  // Room for one tick: during a long cycle further ticks are dropped instead of piling up.
  base::Channel<bool> tick(1);
  std::jthread ticker([clock = env.clock, every = intervals.tick, tick](std::stop_token stop) {
    base::SteadyTime next = base::After(clock->Now(), every);
    while (clock->SleepUntil(next, stop)) {
      tick.TrySend(true);
      // Counted from the last deadline and not from now, so the period does not drift.
      next = base::After(next, every);
    }
  });
  // Declared before guard and so destroyed after it: guard cancels tasks first, and only then does
  // the jthread join. In the other order the join would wait for a listener nobody had told to
  // stop.
  std::jthread listener;
  RunGuard guard{[&] {
    ticker.request_stop();
    tasks.Cancel();
    stopLaunchTasks();
    stopWebAtExit();
    stopTelemetry();
  }};

  checkContinuity();
  (void)controlEndpoints();
  publishIsolation();
  applyPolicy(context);
  // A failure here is reported but does not keep the service from starting.
  if (State.Isolated) {
    if (auto isolated = isolate(context); !isolated) {
      emit("module.error", "high", "", "No se pudo restaurar el aislamiento: " + isolated.error().message(), {});
    }
  }
  // Stored before the listener starts, so its first request already names the current policy.
  if (State.Policy) policyVersion.store(State.Policy->Version);
  if (!Local()) listener = std::jthread([this, tasks] { listen(tasks); });

  int failures = 0;
  for (;;) {
    auto cycled = Cycle(context);
    std::chrono::nanoseconds delay;
    if (!cycled) {
      // These two end the service, as trying again would not help; other errors count as failures
      // and are retried after a back-off.
      if (IsDenied(cycled.error()) || cycled.error().Is(update::ErrNewVersion())) return base::Fail(cycled.error());
      ++failures;
      delay = retryAfter(failures);
      // Dividing, rounding to milliseconds and multiplying again rounds to tenths of a second:
      // 1234 ms becomes 12 ms and then 1200 ms.
      log(fmt::format("sin conexión (intento {}, siguiente en {}): {}", failures,
                      base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(delay / 100) * 100),
                      cycled.error().message()));
    } else {
      failures = 0;
      delay = *cycled;
    }
    auto woken = wait(context, delay, tick, failures > 0);
    if (!woken) return base::Fail(woken.error());
    quick = *woken || delay <= intervals.quick;
  }
}

// Handles what the background work delivers until the delay is over. Gives true when the console
// woke the agent, false when the time ran out, and an error when the context ended.
base::Result<bool> Agent::wait(const base::Context& context, std::chrono::nanoseconds delay,
                               const base::Channel<bool>& tick, bool backingOff) {
  const auto& clock = env.clock;
  // Fixed once, with the time left worked out anew each round, so a stream of deliveries cannot
  // prolong the wait.
  base::SteadyTime deadline = base::After(clock->Now(), delay);
  // Results just produced leave with a check-in a quarter of a second later;
  // never while backing off.
  const auto shorten = [&] {
    // The deadline only ever moves earlier. A second finding 100 ms after the first changes
    // nothing, since its own soon lies later.
    const base::SteadyTime soon = base::After(clock->Now(), intervals.quick);
    if (!backingOff && deadline > soon) deadline = soon;
  };
  for (;;) {
    enum class Outcome { kNone, kWoken, kTimer, kDone } outcome = Outcome::kNone;
    // A slow handler can run past the deadline; zero then makes the timer due at once.
    const auto left = std::max<std::chrono::nanoseconds>(deadline - clock->Now(), std::chrono::nanoseconds(0));
    base::Select(clock)
        .OnRecv(tick,
                [&](std::optional<bool>) {
                  syncIDS(context, env.now());
                  if (tickModules(context)) shorten();
                })
        .OnRecv(ids->results,
                [&](std::optional<idsResult> result) {
                  // An optional without a value has nothing to handle and must not shorten the
                  // wait.
                  if (!result) return;
                  handleIDS(context, env.now(), std::move(*result));
                  shorten();
                })
        .OnRecv(scans,
                [&](std::optional<std::shared_ptr<scanDone>> done) {
                  if (!done || !*done) return;
                  finishScan(context, std::move(**done));
                  shorten();
                })
        .OnRecv(findings,
                [&](std::optional<onaccess::Finding> finding) {
                  if (!finding) return;
                  handleFinding(context, *finding);
                  shorten();
                })
        .OnRecv(behaviors,
                [&](std::optional<observed> delivery) {
                  if (!delivery) return;
                  handleBehavior(context, *delivery);
                  shorten();
                })
        .OnRecv(defs.done,
                [&](std::optional<std::shared_ptr<definitionsResult>> result) {
                  // This handler and the next three leave the deadline alone, so what they produce
                  // goes with the planned cycle.
                  if (result && *result) finishDefinitions(**result);
                })
        .OnRecv(clamDone,
                [&](std::optional<std::shared_ptr<clamResult>> result) {
                  if (result && *result) finishClam(**result);
                })
        .OnRecv(webDone,
                [&](std::optional<std::shared_ptr<webRules>> result) {
                  if (result && *result) finishWebRules(**result);
                })
        .OnRecv(webBlocks,
                [&](std::optional<webfilter::Block> block) {
                  if (block) handleWebBlock(*block);
                })
        .OnRecv(launch.found,
                [&](std::optional<launchFound> found) {
                  if (!found) return;
                  handleLaunch(context, *found);
                  shorten();
                })
        .OnRecv(prefilter.hits,
                [&](std::optional<prefilterHit> hit) {
                  if (!hit) return;
                  handlePrefilter(context, *hit);
                  shorten();
                })
        .OnRecv(wake,
                [&](std::optional<std::string> reason) {
                  log("la consola avisó: " + reason.value_or(""));
                  // Ends the wait even during back-off, unlike shorten.
                  outcome = Outcome::kWoken;
                })
        .OnTimer(left, [&] { outcome = Outcome::kTimer; })
        .OnDone(context, [&] { outcome = Outcome::kDone; })
        .Wait();
    switch (outcome) {
      case Outcome::kWoken:
        return true;
      case Outcome::kTimer:
        return false;
      case Outcome::kDone:
        return base::Fail(context.Err().error());
      case Outcome::kNone:
        break;
    }
  }
}

// False means the context ended, even if that happened just as the time was up; callers then
// return.
bool Agent::sleep(const base::Context& context, std::chrono::nanoseconds duration) const {
  return env.clock->SleepUntil(base::After(env.clock->Now(), duration), context.StopToken()) && !context.Done();
}

// Runs on its own thread beside the main loop. It reads policyVersion and cycles as atomics and
// hands a wake-up over through the wake channel instead of running a cycle itself.
void Agent::listen(const base::Context& context) {
  const auto& clock = env.clock;
  // The version held when a policy wake-up last came. If it is unchanged after the cycle, the next
  // request sets IgnorePolicy, so the same policy does not wake the agent over and over.
  int64_t ignored = -1;
  int failures = 0;
  while (!context.Done()) {
    const int64_t version = policyVersion.load();
    const base::SteadyTime started = clock->Now();
    protocol::WaitReply reply;
    auto asked = post(context, *client, url("/v1/fleet/wait"), authorization(),
                      protocol::Wait{.PolicyVersion = version, .IgnorePolicy = ignored == version}, reply,
                      intervals.liveTimeout);
    if (context.Done()) return;
    if (!asked) {
      // No live channel at this console. That is not counted as a failure and has its own retry
      // interval.
      if (httpStatus(asked.error()) == 404) {
        log(fmt::format("la consola no ofrece canal en vivo: queda el sondeo y se vuelve a intentar en {}",
                        base::FormatDuration(intervals.liveAbsentRetry)));
        if (!sleep(context, intervals.liveAbsentRetry)) return;
        continue;
      }
      if (IsDenied(asked.error())) return;
      log("canal en vivo caído: " + asked.error().message());
      ++failures;
      // Grows by one step per failure, so the third waits three steps, up to liveFailMax.
      if (!sleep(context, std::min(intervals.liveFailStep * failures, intervals.liveFailMax))) return;
      continue;
    }
    if (reply.Wake) {
      if (reply.Reason == "policy") ignored = version;
      // Read before the wake-up is sent: a cycle that finished in between would otherwise go
      // unnoticed and the wait would last its full time.
      const uint64_t before = cycles.load();
      wake.TrySend(reply.Reason);
      // Until a cycle has run since the wake-up, at most liveCycleWait.
      const base::SteadyTime until = base::After(clock->Now(), intervals.liveCycleWait);
      while (cycles.load() == before && clock->Now() < until) {
        bool ended = false;
        // A signal on cycled only ends this round; the counter in the loop condition decides, so
        // an old signal does no harm.
        base::Select(clock)
            .OnRecv(cycled, [](std::optional<bool>) {})
            .OnTimer(until - clock->Now(), [] {})
            .OnDone(context, [&] { ended = true; })
            .Wait();
        if (ended) return;
      }
    } else if (clock->Now() - started < intervals.liveShort) {
      // An answer without a wake-up that came back too soon is followed by a pause, or the loop
      // would flood the console with requests.
      if (!sleep(context, intervals.liveShort)) return;
    }
    failures = 0;
  }
}

}  // namespace agent
