// A bounded set of threads that run connection jobs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace localapi {

// Starts a thread only when no started one is idle, never more than
// maxThreads; idle threads wait for the next job. Thread-safe.
class workerPool {
 public:
  explicit workerPool(size_t maxThreads) : max_(maxThreads) {}
  ~workerPool() { stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues job. Jobs submitted after stop() are dropped.
  void submit(std::move_only_function<void()> job);
  // Runs what is queued, then joins every thread. Safe to call twice.
  void stop();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace localapi
