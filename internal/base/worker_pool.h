// A bounded set of threads that run jobs, for servers that never start a
// thread per request.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

// Starts a thread only when no started one is idle, never more than
// maxThreads; idle threads wait for the next job. Callers bound what they
// queue. Thread-safe.
//
// A caller that admits work against slots of its own frees a slot in the
// job's then step: it runs on the same thread once that thread counts as
// idle again, so work admitted thanks to the freed slot reuses the thread
// instead of starting another.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads) : max_(maxThreads) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job, and then to run after it (see above). Jobs submitted after
  // stop() are dropped, then included.
  void submit(std::move_only_function<void()> job, std::move_only_function<void()> then = {});
  // Runs what is queued, then joins every thread. Safe to call twice.
  void stop();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  struct task {
    std::move_only_function<void()> job;
    std::move_only_function<void()> then;
  };

  std::deque<task> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace base
