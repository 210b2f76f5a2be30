/*
 * Drives contexts through their public handle to pin down which ones end together, which reason is
 * kept and which deadline counts. A ManualClock given to the root is inherited by its children, so
 * one Advance call stands for an hour of waiting. The cases without one run on the system clock
 * and really wait only for milliseconds.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, RunningUntilCancelled) {
  Context root;
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(root.Err().has_value());
  EXPECT_FALSE(root.Deadline().has_value());
  root.Cancel();
  EXPECT_TRUE(root.Done());
  EXPECT_TRUE(root.StopToken().stop_requested());
  ASSERT_FALSE(root.Err());
  EXPECT_TRUE(root.Err().error().Is(ContextCanceled()));
  EXPECT_EQ(root.Err().error().message(), "context canceled");
}

TEST(ContextTest, CancellationFlowsFromParentToChildrenOnly) {
  Context root;
  Context child = WithCancel(root);
  Context grandchild = WithCancel(child);
  Context sibling = WithCancel(root);

  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(sibling.Err().error().Is(ContextCanceled()));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto clock = std::make_shared<ManualClock>();
  Context root(clock);
  Context expired = WithTimeout(root, 1s);
  clock->Advance(1s);
  // The timer thread may not have run yet. The child then takes over the passed deadline and
  // Done() finds it by the clock, so the result is the same either way.
  Context child = WithCancel(expired);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().error().Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, DeadlinePassesOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  Context root(clock);
  Context limited = WithTimeout(root, 1h);
  Context inner = WithCancel(limited);
  ASSERT_EQ(limited.Deadline(), clock->Now() + 1h);
  EXPECT_EQ(inner.Deadline(), limited.Deadline());

  clock->Advance(59min);
  // 59 of the 60 minutes are gone; a zero timeout is already due, so this returns without
  // blocking.
  EXPECT_FALSE(limited.Wait(0s));
  clock->Advance(1min);
  // The timer task ends the context by itself: waiting on the token needs no poll.
  limited.Wait();
  inner.Wait();
  EXPECT_TRUE(limited.Err().error().Is(ContextDeadlineExceeded()));
  EXPECT_EQ(inner.Err().error().message(), "context deadline exceeded");
  EXPECT_FALSE(root.Done());
}

TEST(ContextTest, EarlierParentDeadlineWins) {
  auto clock = std::make_shared<ManualClock>();
  // The temporary root handle dies here, but the new state keeps its parent's state alive.
  Context parent = WithTimeout(Context(clock), 10s);
  Context child = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  Context shorter = WithTimeout(parent, 1s);
  EXPECT_EQ(shorter.Deadline(), clock->Now() + 1s);
}

TEST(ContextTest, FirstReasonStays) {
  auto clock = std::make_shared<ManualClock>();
  Context cancelled = WithTimeout(Context(clock), 1s);
  cancelled.Cancel();
  clock->Advance(2s);
  EXPECT_TRUE(cancelled.Err().error().Is(ContextCanceled()));

  Context expired = WithTimeout(Context(clock), 1s);
  clock->Advance(1s);
  expired.Wait();
  expired.Cancel();
  EXPECT_TRUE(expired.Err().error().Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, WaitReturnsWhenCancelledFromAnotherTask) {
  Context context;
  std::jthread canceller([context] {
    std::this_thread::sleep_for(20ms);
    context.Cancel();
  });
  EXPECT_TRUE(context.Wait(1h));
}

TEST(ContextTest, WaitTimesOutOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  Context context(clock);
  bool done = true;
  std::jthread waiter([&] { done = context.Wait(5min); });
  // If the clock moved first, the waiter would set its end 5 minutes after the new time, and
  // nothing would ever advance the clock that far.
  clock->AwaitSleepers(1);
  clock->Advance(5min);
  waiter.join();
  EXPECT_FALSE(done);
}

TEST(ContextTest, RealTimeout) {
  Context context = WithTimeout(Context(), 20ms);
  context.Wait();
  EXPECT_TRUE(context.Err().error().Is(ContextDeadlineExceeded()));
}

TEST(ContextTest, HugeTimeoutDoesNotOverflow) {
  // The sum is held at SteadyTime::max(), which counts as no deadline; an overflowed one could lie
  // in the past.
  Context context = WithTimeout(Context(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(context.Done());
  EXPECT_FALSE(context.Wait(1ms));
}

}  // namespace
}  // namespace base
