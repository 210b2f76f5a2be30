// Waits on a socket that end at a deadline or when a wake-up descriptor is
// signalled, so no thread stays blocked in a socket call once its server
// closes.
#pragma once

#include <functional>
#include <stop_token>

#include "internal/base/context.h"
#include "internal/base/files.h"

namespace base {

// An eventfd that becomes readable, for good, once signalled. Thread-safe.
class WakeFd {
 public:
  WakeFd();
  int fd() const { return fd_.get(); }
  void signal() const;
  bool signalled() const;

 private:
  UniqueFd fd_;
};

// Signals a wake-up when a stop token is stopped (at once if it already is).
class WakeOnStop {
 public:
  explicit WakeOnStop(std::stop_token token);
  const WakeFd& wake() const { return wake_; }

 private:
  WakeFd wake_;
  std::stop_callback<std::function<void()>> callback_;
};

enum class WaitResult { kReady, kTimeout, kWoken };

// Waits until fd has the events (POLLIN or POLLOUT), the deadline passes or
// wake (when not null) is signalled. fd is polled at least once, so a ready
// descriptor counts even at the deadline; a negative fd waits for the
// deadline or the wake-up only.
WaitResult WaitFor(int fd, short events, SteadyTime deadline, const WakeFd* wake);

}  // namespace base
