#include "internal/base/worker_pool.h"

namespace base {

void WorkerPool::submit(std::move_only_function<void()> job, std::move_only_function<void()> then) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back({std::move(job), std::move(then)});
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    ++idle_;  // counted from its start, so the next job does not start another
    threads_.emplace_back([this] { work(); });
  } else {
    ready_.notify_one();
  }
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    task next = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    next.job();
    lock.lock();
    ++idle_;
    if (next.then) {
      // Idle already: a job submitted from here on may run on this thread.
      lock.unlock();
      next.then();
      next = {};
      lock.lock();
    }
  }
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ready_.notify_all();
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace base
