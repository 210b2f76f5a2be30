/*
 * Runs real children to check the whole exchange. A Python script returns what it was sent as
 * findings, counters and an error; a sleep that ignores its input forces the kill in Close; and a
 * missing program and the platform's own Start must both fail. Findings arrive on the reader
 * thread, so a small collector hands them to the test.
 */
#include "internal/guard/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/onaccess/monitor.h"

namespace guard {
namespace {

using base::testing::IsOk;
using namespace std::chrono_literals;

// Collects reported findings for the test thread.
class findings {
 public:
  // The function points to this collector, which must therefore outlive the Guard: declare it
  // first.
  ReportFunc Report() {
    return [this](const onaccess::Finding& f) {
      std::lock_guard lock(mu_);
      got_.push_back(f);
      cv_.notify_all();
    };
  }
  // Waits without a time limit, so a child that sends fewer than n findings hangs the test. The
  // result is a copy made under the lock.
  std::vector<onaccess::Finding> AwaitCount(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<onaccess::Finding> got_;
};

TEST(Guard, ExchangesSettingsAndMessagesWithTheChild) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  findings seen;
  onaccess::GuardStart start{.config = {.Mode = "enforce"}};
  auto g = StartCommand({.argv = {"/usr/bin/python3", std::string(TESTDATA_DIR) + "/echo_guard.py"}}, start,
                        seen.Report());
  ASSERT_THAT(g, IsOk());
  EXPECT_TRUE((*g)->Alive());
  EXPECT_EQ((*g)->Stats(), onaccess::Counters{});
  ASSERT_THAT((*g)->Apply({.Hashes = {std::string(64, 'f')}}), IsOk());
  auto got = seen.AwaitCount(2);
  EXPECT_EQ(got[0].Path, std::string(64, 'f'));
  // The mode from the start record comes back here and the hash from Apply in Path, which proves
  // that both lines reached the child.
  EXPECT_EQ(got[0].Process, "enforce");
  EXPECT_EQ(got[0].PID, 7);
  EXPECT_TRUE(got[0].Blocked);
  EXPECT_EQ(got[1], (onaccess::Finding{.Path = "definiciones 3: sin paquete", .Reason = "degraded"}));
  // The counters came before the error message.
  EXPECT_EQ((*g)->Stats(), (onaccess::Counters{.Checked = 1, .Denied = 1}));
  EXPECT_GT((*g)->Heard(), 0);

  (*g)->Close();  // the child ends at the end of its input
  EXPECT_FALSE((*g)->Alive());
  // Close has shut the input, so a later write must give an error.
  EXPECT_FALSE((*g)->Apply({}).has_value());
}

TEST(Guard, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  VANTOR_REQUIRE_TOOL("sleep");
  auto g = StartCommand({.argv = {"sleep", "60"}}, {}, nullptr);
  ASSERT_THAT(g, IsOk());
  const auto began = std::chrono::steady_clock::now();
  (*g)->Close();
  const auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound shows that the child got its full grace period before the kill.
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 50s);  // killed, not left to end by itself
  EXPECT_FALSE((*g)->Alive());
}

TEST(Guard, AChildThatCannotStart) {
  auto missing = StartCommand({.argv = {"/nonexistent/vantor-guard"}}, {}, nullptr);
  EXPECT_FALSE(missing.has_value());
  auto platform = Start({.Mode = "enforce"}, {}, nullptr);
  ASSERT_FALSE(platform.has_value());
  EXPECT_TRUE(platform.error().Is(onaccess::ErrOnAccessUnsupported()));
}

}  // namespace
}  // namespace guard
