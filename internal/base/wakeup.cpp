/*
 * Turns a wake-up into descriptor readiness, so that a single poll watches it beside the caller's
 * descriptor. Nothing here reads the eventfd's counter back, which is why one signal ends later
 * waits too.
 */
#include "internal/base/wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace base {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::signal() const {
  uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);
}

bool WakeFd::signalled() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The callback may run inside this constructor, so wake_ has to be declared, and thus built,
// before callback_.
WakeOnStop::WakeOnStop(std::stop_token token) : callback_(std::move(token), [this] { wake_.signal(); }) {}

WaitResult WaitFor(int fd, short events, SteadyTime deadline, const WakeFd* wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake ? wake->fd() : -1, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    // The cast drops part of a millisecond; adding 1 avoids spinning on zero timeouts just before
    // the deadline. The cap keeps SteadyTime::max() within an int, and the loop polls again.
    int timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    int n = ::poll(fds, wake ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    // Tested first, so the wake-up wins when both are ready.
    if (wake && fds[1].revents != 0) return WaitResult::kWoken;
    if (n > 0 && fds[0].revents != 0) return WaitResult::kReady;
    if (std::chrono::steady_clock::now() >= deadline) return WaitResult::kTimeout;
  }
}

}  // namespace base
