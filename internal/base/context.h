// Cancellation for tasks: a context ends when it is cancelled, when its
// deadline passes, or when its parent ends, and tells those apart through
// Err(). Work that may block watches StopToken() or waits with Wait().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "internal/base/error.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

// start + interval, held at SteadyTime::max() instead of overflowing.
SteadyTime After(SteadyTime start, std::chrono::nanoseconds interval);

// The time source of contexts and selects, replaceable so that tests pass
// long intervals at once.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() const = 0;
  // Blocks until Now() reaches when or stop is requested; true when the time came.
  virtual bool SleepUntil(SteadyTime when, std::stop_token stop) const = 0;
};

// The machine's monotonic clock.
std::shared_ptr<const Clock> SystemClock();

// A clock for tests that moves only when Advance is called.
class ManualClock : public Clock {
 public:
  SteadyTime Now() const override;
  bool SleepUntil(SteadyTime when, std::stop_token stop) const override;
  void Advance(std::chrono::nanoseconds step);
  // Blocks until at least count callers sleep on the clock, so that a test
  // advances it only once they wait.
  void AwaitSleepers(size_t count) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  SteadyTime now_{};
  mutable size_t sleepers_ = 0;
};

// Err() of a context that was cancelled: "context canceled".
const Error& ContextCanceled();
// Err() of a context whose deadline passed: "context deadline exceeded".
const Error& ContextDeadlineExceeded();

// A handle to shared cancellation state; copies see the same context.
class Context {
 public:
  // A new root context that ends only when cancelled.
  Context();
  explicit Context(std::shared_ptr<const Clock> clock);

  // Ends this context and its children with ContextCanceled(); a context that
  // already ended keeps its first reason.
  void Cancel() const;
  bool Done() const;
  // Success while running; ContextCanceled() or ContextDeadlineExceeded() after.
  Status Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<SteadyTime> Deadline() const;
  // Stopped when the context ends; for stop_callback and condition waits.
  std::stop_token StopToken() const;
  // Blocks until the context ends or timeout passes on its clock; true when it ended.
  bool Wait(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends.
  void Wait() const;
  const std::shared_ptr<const Clock>& clock() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  friend Context WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithCancel(const Context& parent);

  std::shared_ptr<State> state_;
};

// A child that also ends when cancelled itself.
Context WithCancel(const Context& parent);
// A child that also ends, with ContextDeadlineExceeded(), at deadline.
Context WithDeadline(const Context& parent, SteadyTime deadline);
// WithDeadline at the parent clock's now plus timeout.
Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace base
