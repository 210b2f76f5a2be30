/*
 * Tests the queue alone, then the select on top of it. Blocking is tried with real threads, whose
 * captured channel copies share one queue, while the timer test uses a manual clock and so needs
 * no real waiting. Tests with threads have to pass whichever side runs first.
 */
#include "internal/base/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedQueue) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.TrySend(1));
  EXPECT_TRUE(channel.TrySend(2));
  EXPECT_FALSE(channel.TrySend(3));  // full: dropped
  EXPECT_EQ(channel.Recv(), 1);
  EXPECT_TRUE(channel.TrySend(4));
  EXPECT_EQ(channel.Recv(), 2);
  EXPECT_EQ(channel.Recv(), 4);
  // A capacity of 0 is raised to 1.
  EXPECT_EQ(Channel<int>(0).capacity(), 1u);
}

TEST(ChannelTest, CloseDrainsThenEnds) {
  Channel<std::string> channel(4);
  channel.Send("a");
  channel.Close();
  // Would block forever on a full channel if closing did not also end the wait; here it just
  // answers false.
  EXPECT_FALSE(channel.Send("b"));
  EXPECT_FALSE(channel.TrySend("b"));
  EXPECT_EQ(channel.Recv(), "a");
  EXPECT_EQ(channel.Recv(), std::nullopt);
}

TEST(ChannelTest, BlockedSendAndRecvWake) {
  Channel<int> channel(1);
  channel.Send(1);
  std::jthread sender([channel] { channel.Send(2); });  // blocks until a slot frees
  EXPECT_EQ(channel.Recv(), 1);
  EXPECT_EQ(channel.Recv(), 2);

  // Starts with a value, so the nullopt checked below must come from Recv.
  std::optional<int> received = 0;
  std::jthread receiver([&] { received = channel.Recv(); });
  channel.Close();
  // Joined before received is read, since the other thread writes it.
  receiver.join();
  EXPECT_EQ(received, std::nullopt);
}

TEST(ChannelTest, ManyProducersLoseNothing) {
  Channel<int> channel(3);
  constexpr int kPerProducer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([channel] {
      for (int i = 1; i <= kPerProducer; ++i) channel.Send(i);
    });
  }
  long sum = 0;
  // Receives exactly as many values as are sent, so the loop ends without a Close. The sum is 4 *
  // 2000 * 2001 / 2 = 8004000; a lost or doubled value would change it.
  for (int i = 0; i < 4 * kPerProducer; ++i) sum += *channel.Recv();
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(SelectTest, TakesTheReadyChannel) {
  Channel<int> numbers(1);
  Channel<std::string> words(1);
  words.Send("hola");
  std::string got;
  // The first channel is empty but open, so it is not ready whichever case the select looks at
  // first.
  Select()
      .OnRecv(numbers, [&](std::optional<int>) { got = "number"; })
      .OnRecv(words, [&](std::optional<std::string> word) { got = word.value_or("cerrado"); })
      .Wait();
  EXPECT_EQ(got, "hola");
  EXPECT_TRUE(words.TrySend("x"));  // the value was taken: its slot is free again
}

TEST(SelectTest, WokenBySendFromAnotherTask) {
  Channel<int> channel(1);
  std::jthread sender([channel] {
    std::this_thread::sleep_for(20ms);
    channel.Send(7);
  });
  std::optional<int> got;
  // The hour-long timer keeps a lost wake-up from passing as success: its handler leaves got
  // empty.
  Select().OnRecv(channel, [&](std::optional<int> value) { got = value; }).OnTimer(1h, [] {}).Wait();
  EXPECT_EQ(got, 7);
}

TEST(SelectTest, ClosedChannelIsReady) {
  Channel<int> channel(1);
  channel.Close();
  bool closed = false;
  Select().OnRecv(channel, [&](std::optional<int> value) { closed = !value; }).Wait();
  EXPECT_TRUE(closed);
}

TEST(SelectTest, TimerOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  Channel<int> channel(1);
  std::string fired;
  std::jthread waiter([&] {
    Select(clock)
        .OnRecv(channel, [&](std::optional<int>) { fired = "channel"; })
        .OnTimer(30s, [&] { fired = "30s"; })
        .OnTimer(10s, [&] { fired = "10s"; })
        .Wait();
  });
  // Wait must have read its starting time before the clock moves. Advancing earlier would put the
  // deadline at 20s, and the join below would never return.
  clock->AwaitSleepers(1);
  clock->Advance(10s);
  waiter.join();
  EXPECT_EQ(fired, "10s");
}

TEST(SelectTest, ContextEnds) {
  Context context;
  Channel<int> channel(1);
  std::jthread canceller([context] {
    std::this_thread::sleep_for(20ms);
    context.Cancel();
  });
  bool done = false;
  Select().OnRecv(channel, [](std::optional<int>) {}).OnDone(context, [&] { done = true; }).Wait();
  EXPECT_TRUE(done);
}

TEST(SelectTest, NoReadyCaseStarves) {
  Channel<int> first(1);
  Channel<int> second(1);
  int from_first = 0;
  int from_second = 0;
  for (int i = 0; i < 100; ++i) {
    // The channel not chosen in the last round is still full, so Send would block here; TrySend
    // just leaves the old value.
    first.TrySend(1);
    second.TrySend(2);
    // A new select each round, so the turn has to be remembered outside the object for both counts
    // to rise.
    Select()
        .OnRecv(first, [&](std::optional<int>) { ++from_first; })
        .OnRecv(second, [&](std::optional<int>) { ++from_second; })
        .Wait();
  }
  EXPECT_GT(from_first, 0);
  EXPECT_GT(from_second, 0);
}

}  // namespace
}  // namespace base
