/*
 * Lends pool threads to a body the caller runs too: runShared queues pointers to a batch on its
 * own stack, and serve counts its runs there under mu_, so the caller knows when it may leave.
 */
#include "internal/engine/families_workers.h"

#include <algorithm>

#include "internal/base/cpus.h"

namespace engine {

struct workerPool::batch {
  const std::function<void()>* body;
  size_t running = 0;  // helper runs in progress, under mu_
  std::condition_variable_any done;
};

workerPool::workerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { serve(stop); });
}

workerPool::~workerPool() {
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

void workerPool::serve(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (wake_.wait(lock, stop, [this] { return !queue_.empty(); })) {
    batch* b = queue_.front();
    queue_.pop_front();
    ++b->running;
    lock.unlock();
    (*b->body)();
    lock.lock();
    // Notified with mu_ held: once the lock is released the caller may return and destroy the
    // batch, done included.
    if (--b->running == 0) b->done.notify_all();
  }
}

void workerPool::runShared(size_t helpers, const std::function<void()>& body) {
  batch b{&body};
  helpers = std::min(helpers, threads_.size());
  if (helpers > 0) {
    std::lock_guard lock(mu_);
    queue_.insert(queue_.end(), helpers, &b);
  }
  for (size_t i = 0; i < helpers; ++i) wake_.notify_one();
  body();
  std::unique_lock lock(mu_);
  // Unclaimed entries go first, under the lock the wait uses, so running can only fall from here
  // and no pointer to b stays queued.
  std::erase(queue_, &b);
  b.done.wait(lock, [&b] { return b.running == 0; });
}

namespace {

size_t familyWorkerCount() { return std::clamp<size_t>(static_cast<size_t>(base::AvailableCPUs()), 1, 4); }

}  // namespace

workerPool& familyPool() {
  static workerPool pool(familyWorkerCount() - 1);
  return pool;
}

}  // namespace engine
