/*
 * Exercises the loop that keeps a long piece of work running and stops it while an operation needs
 * the service to itself. Tests with countingWork start that loop on another thread, wait for a
 * first start, then pause it through Pause or with a request over the socket. The atomics carry
 * the work's state back to the test's thread. The loop holds root, service and work by reference,
 * so each test declares its future after them: it is destroyed first, and a std::async future
 * waits for its thread then.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/localapi/client.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/localapi_service_testing.h"
#include "internal/localapi/service.h"

namespace localapi {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Work that counts its starts, notes whether it runs, and ends only when
// its context does.
struct countingWork {
  std::atomic<int> starts = 0;
  std::atomic<bool> running = false;
  Operation operation() {
    return [this](const base::Context& context) -> base::Status {
      ++starts;
      running = true;
      context.Wait();
      // Cleared only once the wait is over, so an operation let in before the work has stopped
      // would still read true.
      running = false;
      return base::Fail("cortado");  // dropped: the pause cut it short
    };
  }
  void awaitStarts(int n) {
    // Polls for about five seconds at most (500 times 10 ms) and then returns without failing; the
    // expectations after it reveal a start that never came.
    for (int i = 0; i < 500 && starts < n; ++i) std::this_thread::sleep_for(10ms);
  }
  // Runs the pause-and-run loop of service with this work until root ends.
  std::future<base::Status> startLoop(const base::Context& root, LocalService& service) {
    // std::launch::async forces a thread of its own; a deferred call would not begin before get(),
    // and awaitStarts would wait in vain.
    return std::async(std::launch::async, [&root, &service, this] { return RunWithLocal(root, service, operation()); });
  }
};

TEST(RunWithLocal, OperationsRunAloneAndTheWorkStartsAfresh) {
  TempDir dir;
  auto service = testing::newService(dir);
  countingWork work;
  base::Context root;
  std::future<base::Status> loop = work.startLoop(root, *service);
  work.awaitStarts(1);
  for (int i = 0; i < 3; ++i) {
    bool ranAlone = false;
    base::Status paused = service->Pause(root, [&](const base::Context&) {
      ranAlone = !work.running;
      return base::Status();
    });
    EXPECT_THAT(paused, IsOk());
    EXPECT_TRUE(ranAlone);
  }
  // An operation's failure goes to the caller of Pause and leaves the loop alive, as the fifth
  // start shows.
  EXPECT_THAT(service->Pause(root, [](const base::Context&) { return base::Fail("falló"); }), IsErrorWith("falló"));
  // The first start, one after each of the three pauses and one after the failing pause: 1 + 3 + 1
  // = 5.
  work.awaitStarts(5);
  EXPECT_EQ(work.starts, 5);
  root.Cancel();
  // With no pause under way the work's own error becomes the loop's result, though the same error
  // was dropped at each pause.
  EXPECT_THAT(loop.get(), IsErrorWith("cortado"));
}

TEST(RunWithLocal, ReturnsTheWorksOwnEnd) {
  TempDir dir;
  auto service = testing::newService(dir);
  base::Status result = RunWithLocal(base::Context(), *service, [](const base::Context&) { return base::Fail("fin"); });
  EXPECT_THAT(result, IsErrorWith("fin"));
  // Afterwards a pause ends only with its caller's context, and never runs.
  base::Context caller = base::WithTimeout(base::Context(), 100ms);
  bool ran = false;
  base::Status paused = service->Pause(caller, [&](const base::Context&) {
    ran = true;
    return base::Status();
  });
  EXPECT_FALSE(paused.has_value());
  EXPECT_FALSE(ran);
}

TEST(RunWithLocal, RootEndingDuringAnOperationEndsTheLoop) {
  TempDir dir;
  auto service = testing::newService(dir);
  countingWork work;
  base::Context root;
  std::future<base::Status> loop = work.startLoop(root, *service);
  work.awaitStarts(1);
  // The pause has a context of its own, so cancelling root from inside the operation does not turn
  // its result into an error.
  EXPECT_THAT(service->Pause(base::Context(),
                             [&](const base::Context&) {
                               root.Cancel();
                               return base::Status();
                             }),
              IsOk());
  // No "cortado" here: the pause had already cut the work short and dropped its error, and the
  // work is not started again.
  EXPECT_THAT(loop.get(), IsOk());
  EXPECT_EQ(work.starts, 1);
}

// A second state-changing request while an operation holds the agent paused.
TEST(RunWithLocal, SecondRequestDuringAPauseIsBusy) {
  TempDir dir;
  auto service = testing::newService(dir);
  service->Address = dir.Path("run/agent.sock");
  ASSERT_TRUE(service->setLocalPolicy(base::Context(), testing::kAdmin, testing::policyRequest("")).OK);
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds the pause open: it reports through entered that it runs, then blocks until release is
  // set. The latch counts from one, so this serves a single enrolment.
  service->Enroll = [&](const base::Context&, std::string_view, std::string_view,
                        const std::string&) -> base::Result<agent::State> {
    entered.count_down();
    released.wait();
    return base::Fail("consola caída");
  };
  countingWork work;
  base::Context root;
  std::future<base::Status> loop = work.startLoop(root, *service);
  for (int i = 0; i < 500 && !std::filesystem::exists(service->Address); ++i) std::this_thread::sleep_for(10ms);

  // Needs its own thread, since the call gets no answer until release is set further down.
  std::future<base::Result<Response>> enrolling = std::async(std::launch::async, [&] {
    return Call(base::Context(), service->Address, "enroll", testing::token(), "https://c.invalid", "", "");
  });
  entered.wait();
  EXPECT_FALSE(work.running);
  // These must be refused at once; if they waited for their turn, the test would hang, because
  // release is set only after them.
  for (const char* op : {"setLocalPolicy", "unenroll", "updateDefinitions"}) {
    auto answer = Call(base::Context(), service->Address, op, "", "", "", "");
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(answer->Code, "busy") << op;
    EXPECT_EQ(answer->Message, "hay otra operación en curso") << op;
  }
  // Reading goes on meanwhile.
  auto status = Call(base::Context(), service->Address, "status", "", "", "", "");
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(status->Local);
  release.set_value();
  // The call itself succeeds; the failed enrolment travels in the response's message.
  auto enrolled = enrolling.get();
  ASSERT_THAT(enrolled, IsOk());
  EXPECT_EQ(enrolled->Message, "no se pudo enrolar: consola caída");
  // A failed enrolment leaves the local policy in force.
  EXPECT_TRUE(readLocalPolicy(service->StatePath).second.has_value());
  work.awaitStarts(2);
  root.Cancel();
  (void)loop.get();
}

}  // namespace
}  // namespace localapi
