/*
 * Runs the waiting loop of a select, with its timer and context cases. Each round of Wait
 * registers a new stop source with the cases, asks them in turn whether they are ready, sleeps if
 * none is, and unregisters before it fires the chosen one. Channels and contexts end the sleep
 * through the stop source, timers through the earliest WakeAt.
 */
#include "internal/base/channel.h"

namespace base {

class Select::TimerCase : public Select::Case {
 public:
  TimerCase(std::chrono::nanoseconds after, std::function<void()> handler)
      : after_(after), handler_(std::move(handler)) {}

  // Fixed once per Wait, so rounds woken by other cases do not push the deadline back.
  void Begin(SteadyTime start) override { when_ = After(start, after_); }
  bool Take(SteadyTime now) override { return now >= when_; }
  SteadyTime WakeAt() const override { return when_; }
  void Fire() override { handler_(); }

 private:
  std::chrono::nanoseconds after_;
  std::function<void()> handler_;
  SteadyTime when_{};
};

class Select::DoneCase : public Select::Case {
 public:
  DoneCase(Context context, std::function<void()> handler)
      : context_(std::move(context)), handler_(std::move(handler)) {}

  bool Take(SteadyTime) override { return context_.Done(); }
  // A stop callback made on an already stopped token runs at once, so a context that ended earlier
  // also wakes the select.
  void Watch(const std::stop_source& wake) override { link_.emplace(context_.StopToken(), Waker{wake}); }
  void Unwatch(const std::stop_source&) override { link_.reset(); }
  void Fire() override { handler_(); }

 private:
  struct Waker {
    std::stop_source wake;
    void operator()() { wake.request_stop(); }
  };

  Context context_;
  std::function<void()> handler_;
  std::optional<std::stop_callback<Waker>> link_;
};

Select& Select::OnTimer(std::chrono::nanoseconds after, std::function<void()> handler) {
  cases_.push_back(std::make_unique<TimerCase>(after, std::move(handler)));
  return *this;
}

Select& Select::OnDone(const Context& context, std::function<void()> handler) {
  cases_.push_back(std::make_unique<DoneCase>(context, std::move(handler)));
  return *this;
}

void Select::Wait() {
  const SteadyTime start = clock_->Now();
  for (auto& each : cases_) each->Begin(start);
  // Shared by every select of this thread, so a loop that builds a new
  // select each round still turns its starting point.
  static thread_local size_t turn = 0;
  const size_t first = turn++;
  const size_t count = cases_.size();
  for (;;) {
    // Watch before looking, so that a value sent in between still wakes us.
    std::stop_source wake;
    for (auto& each : cases_) each->Watch(wake);
    Case* ready = nullptr;
    SteadyTime wake_at = SteadyTime::max();
    const SteadyTime now = clock_->Now();
    // Stops at the first ready case, because Take removes a value from its channel and a second
    // one taken would be lost.
    for (size_t i = 0; i < count && ready == nullptr; ++i) {
      Case& candidate = *cases_[(first + i) % count];
      if (candidate.Take(now)) ready = &candidate;
      wake_at = std::min(wake_at, candidate.WakeAt());
    }
    // May return with nothing to take, for example when another receiver got the value first; the
    // loop then starts over.
    if (ready == nullptr) clock_->SleepUntil(wake_at, wake.get_token());
    for (auto& each : cases_) each->Unwatch(wake);
    if (ready != nullptr) {
      ready->Fire();
      return;
    }
  }
}

}  // namespace base
