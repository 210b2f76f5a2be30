// The threads that match the string families. They are shared by every
// analysis of the process, so archive members and concurrent scans do not
// start threads of their own for each input.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

class workerPool {
 public:
  explicit workerPool(size_t threads);
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;
  ~workerPool();

  size_t threads() const { return threads_.size(); }

  // Runs body on the calling thread and, at the same time, on up to `helpers`
  // pool threads. Returns once the caller's run and every helper run that
  // started have ended; helper runs no thread had picked up by then are
  // withdrawn, so nothing of this call outlives it. body must not throw.
  void runShared(size_t helpers, const std::function<void()>& body);

 private:
  struct batch;
  void serve(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<batch*> queue_;
  std::vector<std::jthread> threads_;
};

// The process-wide pool of the family matching. One analysis uses at most
// min(4, processors this process may use) workers, its own thread being the
// first, so the pool holds one thread fewer.
workerPool& familyPool();

}  // namespace engine
