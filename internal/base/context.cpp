#include "internal/base/context.h"

#include <functional>
#include <thread>
#include <utility>

namespace base {
namespace {

class SteadyClock : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }

  bool SleepUntil(SteadyTime when, std::stop_token stop) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    auto never = [] { return false; };
    if (when == SteadyTime::max()) {
      cv.wait(lock, stop, never);
    } else {
      cv.wait_until(lock, stop, when, never);
    }
    return Now() >= when;
  }
};

}  // namespace

SteadyTime After(SteadyTime start, std::chrono::nanoseconds interval) {
  if (interval > std::chrono::nanoseconds::zero() && start > SteadyTime::max() - interval) return SteadyTime::max();
  return start + interval;
}

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

SteadyTime ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(SteadyTime when, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  ++sleepers_;
  changed_.notify_all();
  bool came = changed_.wait(lock, stop, [&] { return now_ >= when; });
  --sleepers_;
  return came;
}

void ManualClock::Advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mu_);
  now_ += step;
  changed_.notify_all();
}

void ManualClock::AwaitSleepers(size_t count) const {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return sleepers_ >= count; });
}

const Error& ContextCanceled() {
  static const Error error("context canceled");
  return error;
}

const Error& ContextDeadlineExceeded() {
  static const Error error("context deadline exceeded");
  return error;
}

struct Context::State {
  State(std::shared_ptr<const Clock> clock, std::shared_ptr<State> parent)
      : clock(std::move(clock)), parent(std::move(parent)) {}

  // Records the first reason, then wakes everyone who watches the token; the
  // reason is set first so that a woken waiter always finds it.
  void Finish(const Error& reason) {
    {
      std::lock_guard lock(mu);
      if (ended_with) return;
      ended_with = reason;
    }
    source.request_stop();
  }

  std::optional<Error> Stored() {
    std::lock_guard lock(mu);
    return ended_with;
  }

  std::optional<Error> Reason() {
    // The timer thread ends the context at its deadline; checking here as
    // well makes Done() exact even before that thread has run.
    if (deadline && !source.stop_requested() && clock->Now() >= *deadline) Finish(ContextDeadlineExceeded());
    return Stored();
  }

  // Ends the context at its deadline; returns early when it ends otherwise or
  // when the state goes away.
  void RunTimer(SteadyTime when, std::stop_token destroyed) {
    std::stop_source wake;
    auto wake_up = [&wake] { wake.request_stop(); };
    std::stop_callback on_destroy(destroyed, wake_up);
    std::stop_callback on_finish(source.get_token(), wake_up);
    if (clock->SleepUntil(when, wake.get_token())) Finish(ContextDeadlineExceeded());
  }

  const std::shared_ptr<const Clock> clock;
  std::optional<SteadyTime> deadline;
  std::stop_source source;
  std::mutex mu;
  std::optional<Error> ended_with;
  // Kept alive so that a child can read the reason its parent ended with.
  const std::shared_ptr<State> parent;
  // Declared last so they go first: neither may run on a half-destroyed state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  std::jthread timer;
};

Context::Context() : Context(SystemClock()) {}

Context::Context(std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(clock), nullptr)) {}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Context::Cancel() const { state_->Finish(ContextCanceled()); }

bool Context::Done() const { return state_->Reason().has_value(); }

Status Context::Err() const {
  if (auto reason = state_->Reason()) return Fail(*reason);
  return {};
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

bool Context::Wait(std::chrono::nanoseconds timeout) const {
  if (!Done()) {
    const Clock& clock = *state_->clock;
    clock.SleepUntil(After(clock.Now(), timeout), StopToken());
  }
  return Done();
}

void Context::Wait() const {
  if (!Done()) state_->clock->SleepUntil(SteadyTime::max(), StopToken());
}

const std::shared_ptr<const Clock>& Context::clock() const { return state_->clock; }

Context WithCancel(const Context& parent) { return WithDeadline(parent, SteadyTime::max()); }

Context WithDeadline(const Context& parent, SteadyTime deadline) {
  const std::shared_ptr<Context::State>& up = parent.state_;
  auto state = std::make_shared<Context::State>(up->clock, up);
  Context::State* self = state.get();
  // A later deadline than the parent's never fires first: the parent's timer
  // ends both, so only an earlier one needs a timer of its own.
  bool own_timer = deadline != SteadyTime::max() && (!up->deadline || deadline < *up->deadline);
  state->deadline = own_timer ? std::optional(deadline) : up->deadline;
  // Runs at once when the parent has already ended.
  state->parent_link.emplace(up->source.get_token(), [self, up = up.get()] { self->Finish(*up->Stored()); });
  if (own_timer && !state->source.stop_requested()) {
    state->timer = std::jthread([self, deadline](std::stop_token destroyed) { self->RunTimer(deadline, destroyed); });
  }
  return Context(std::move(state));
}

Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, After(parent.clock()->Now(), timeout));
}

}  // namespace base

