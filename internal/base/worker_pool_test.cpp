#include "internal/base/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <set>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryJobOnAtMostMaxThreads) {
  std::atomic<int> running{0}, most{0}, done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      });
    }
    pool.stop();  // runs what is queued first
    EXPECT_EQ(done.load(), 20);
    pool.submit([&] { ++done; });  // dropped
    pool.stop();
  }
  EXPECT_EQ(done.load(), 20);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 3);
}

// Work admitted one at a time, its slot freed in the then step: every job
// reuses the one thread, however quickly the next is admitted.
TEST(WorkerPool, WorkAdmittedByAFreedSlotReusesTheThread) {
  std::binary_semaphore slot(1);
  std::mutex mu;
  std::set<std::thread::id> threads;
  WorkerPool pool(8);
  for (int i = 0; i < 200; ++i) {
    slot.acquire();
    pool.submit(
        [&] {
          std::lock_guard lock(mu);
          threads.insert(std::this_thread::get_id());
        },
        [&] { slot.release(); });
  }
  pool.stop();
  EXPECT_EQ(threads.size(), 1u);
}

}  // namespace
}  // namespace base
