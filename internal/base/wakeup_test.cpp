/*
 * Checks how a wait ends, using a connected socket pair whose one end is polled while the other
 * sends. The order of steps matters: the timeouts come before the byte is sent, and the wake-up is
 * signalled last because it stays set.
 */
#include "internal/base/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <stop_token>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitFor, EndsWhenReadyAtTheDeadlineOrOnWakeUp) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  WakeFd wake;
  const auto soon = [] { return std::chrono::steady_clock::now() + 50ms; };

  EXPECT_EQ(WaitFor(a.get(), POLLIN, soon(), &wake), WaitResult::kTimeout);
  EXPECT_EQ(WaitFor(a.get(), POLLIN, soon(), nullptr), WaitResult::kTimeout);
  EXPECT_EQ(WaitFor(a.get(), POLLOUT, soon(), &wake), WaitResult::kReady);
  ASSERT_EQ(::send(b.get(), "x", 1, MSG_NOSIGNAL), 1);
  // The deadline is already reached, yet the waiting byte counts.
  EXPECT_EQ(WaitFor(a.get(), POLLIN, std::chrono::steady_clock::now(), nullptr), WaitResult::kReady);

  EXPECT_FALSE(wake.signalled());
  wake.signal();
  EXPECT_TRUE(wake.signalled());
  // The unread byte keeps the socket ready as well, so this also shows that the wake-up takes
  // precedence.
  EXPECT_EQ(WaitFor(a.get(), POLLIN, SteadyTime::max(), &wake), WaitResult::kWoken);
  // poll ignores a negative descriptor, which leaves the wake-up as the only way out.
  EXPECT_EQ(WaitFor(-1, POLLIN, SteadyTime::max(), &wake), WaitResult::kWoken);
}

TEST(WakeOnStop, SignalsWhenTheTokenStopsOrAtOnce) {
  std::stop_source source;
  WakeOnStop later(source.get_token());
  EXPECT_FALSE(later.wake().signalled());
  source.request_stop();
  EXPECT_TRUE(later.wake().signalled());
  WakeOnStop already(source.get_token());
  EXPECT_TRUE(already.wake().signalled());
}

}  // namespace
}  // namespace base
