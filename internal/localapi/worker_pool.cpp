/*
 * Hands queued jobs to threads under one mutex, which work() releases while a job runs so that
 * others can submit or run theirs.
 */
#include "internal/localapi/worker_pool.h"

namespace localapi {

void workerPool::submit(std::move_only_function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // idle_ still counts notified threads that have not woken yet, hence the comparison with the
  // queue: with one idle thread, a first job wakes it and a quick second one (2 > 1) starts
  // another.
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    threads_.emplace_back([this] { work(); });
  } else {
    ready_.notify_one();
  }
}

void workerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void workerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ready_.notify_all();
  }
  // Joined without mu_, which the workers need in order to finish.
  for (std::thread& t : threads) t.join();
}

}  // namespace localapi
