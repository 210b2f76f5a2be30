// Bounded channels between tasks, and a select that waits for the first of
// several channels, timers and contexts. Waiting never spins: a channel wakes
// the selects that watch it, and sleeping goes through the injectable clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace base {

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t capacity) : capacity(std::max<size_t>(capacity, 1)) {}

  // Wakes the selects that watch this channel; call with mu held.
  void WakeWatchers() {
    for (std::stop_source& watcher : watchers) watcher.request_stop();
  }

  const size_t capacity;
  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> items;
  bool closed = false;
  std::vector<std::stop_source> watchers;
};

}  // namespace channel_detail

// A queue of at most capacity values (at least 1) shared by every copy of the
// handle. Closing lets receivers drain what is left and then see the end.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : state_(std::make_shared<channel_detail::State<T>>(capacity)) {}

  // Blocks while the channel is full; false when it is closed.
  bool Send(T value) const {
    std::unique_lock lock(state_->mu);
    state_->not_full.wait(lock, [&] { return state_->closed || state_->items.size() < state_->capacity; });
    return PushLocked(std::move(value));
  }

  // Never blocks; false when the channel is full or closed.
  bool TrySend(T value) const {
    std::lock_guard lock(state_->mu);
    if (state_->items.size() >= state_->capacity) return false;
    return PushLocked(std::move(value));
  }

  // Blocks while the channel is empty and open; nullopt once it is closed and drained.
  std::optional<T> Recv() const {
    std::unique_lock lock(state_->mu);
    state_->not_empty.wait(lock, [&] { return state_->closed || !state_->items.empty(); });
    return PopLocked(*state_);
  }

  // Ends sending; values already queued can still be received.
  void Close() const {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->not_empty.notify_all();
    state_->not_full.notify_all();
    state_->WakeWatchers();
  }

  size_t capacity() const { return state_->capacity; }

 private:
  friend class Select;

  bool PushLocked(T value) const {
    if (state_->closed) return false;
    state_->items.push_back(std::move(value));
    state_->not_empty.notify_one();
    state_->WakeWatchers();
    return true;
  }

  static std::optional<T> PopLocked(channel_detail::State<T>& state) {
    if (state.items.empty()) return std::nullopt;
    std::optional<T> value(std::move(state.items.front()));
    state.items.pop_front();
    state.not_full.notify_one();
    return value;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// Waits for the first ready case and runs its handler, like a select
// statement: build one, add cases, call Wait. Among several ready cases the
// starting point turns from one Wait to the next, so none starves.
class Select {
 public:
  explicit Select(std::shared_ptr<const Clock> clock = SystemClock()) : clock_(std::move(clock)) {}

  // Ready when the channel holds a value (handed over) or is closed and
  // drained (nullopt).
  template <class T>
  Select& OnRecv(const Channel<T>& channel, std::type_identity_t<std::function<void(std::optional<T>)>> handler) {
    cases_.push_back(std::make_unique<RecvCase<T>>(channel.state_, std::move(handler)));
    return *this;
  }
  // Ready once after has passed on the clock since Wait began.
  Select& OnTimer(std::chrono::nanoseconds after, std::function<void()> handler);
  // Ready when the context has ended.
  Select& OnDone(const Context& context, std::function<void()> handler);

  // Blocks until a case is ready and runs its handler, outside every lock.
  void Wait();

 private:
  class Case {
   public:
    virtual ~Case() = default;
    virtual void Begin(SteadyTime /*start*/) {}
    // Takes what makes the case ready, if anything; true when it is.
    virtual bool Take(SteadyTime now) = 0;
    // When a sleeping select must look at this case again without being woken.
    virtual SteadyTime WakeAt() const { return SteadyTime::max(); }
    virtual void Watch(const std::stop_source& /*wake*/) {}
    virtual void Unwatch(const std::stop_source& /*wake*/) {}
    virtual void Fire() = 0;
  };

  template <class T>
  class RecvCase : public Case {
   public:
    RecvCase(std::shared_ptr<channel_detail::State<T>> state, std::function<void(std::optional<T>)> handler)
        : state_(std::move(state)), handler_(std::move(handler)) {}

    bool Take(SteadyTime) override {
      std::lock_guard lock(state_->mu);
      value_ = Channel<T>::PopLocked(*state_);
      return value_.has_value() || state_->closed;
    }
    void Watch(const std::stop_source& wake) override {
      std::lock_guard lock(state_->mu);
      state_->watchers.push_back(wake);
    }
    void Unwatch(const std::stop_source& wake) override {
      std::lock_guard lock(state_->mu);
      auto& watchers = state_->watchers;
      watchers.erase(std::find(watchers.begin(), watchers.end(), wake));
    }
    void Fire() override { handler_(std::move(value_)); }

   private:
    std::shared_ptr<channel_detail::State<T>> state_;
    std::function<void(std::optional<T>)> handler_;
    std::optional<T> value_;
  };

  class TimerCase;
  class DoneCase;

  std::shared_ptr<const Clock> clock_;
  std::vector<std::unique_ptr<Case>> cases_;
};

}  // namespace base
