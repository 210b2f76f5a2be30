// The serving pieces shared by the resolver and the block page: a bounded
// pool of worker threads, a wake-up descriptor that ends every wait when the
// server closes, and socket waits and transfers with deadlines.
//
// No thread is started per request: jobs run on at most maxThreads workers,
// started only when no worker is idle. Callers bound what they queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace webfilter {

using Deadline = std::chrono::steady_clock::time_point;

class workerPool {
 public:
  explicit workerPool(size_t maxThreads) : max_(maxThreads) {}
  ~workerPool() { stop(); }
  workerPool(const workerPool&) = delete;
  workerPool& operator=(const workerPool&) = delete;

  // Queues job; a new worker starts when none is idle and fewer than
  // maxThreads run. Jobs submitted after stop() are dropped.
  void submit(std::function<void()> job);
  // Runs what is queued, then joins every worker. Safe to call twice.
  void stop();

 private:
  void work();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// An eventfd that becomes readable, for good, once signalled.
class wakeFd {
 public:
  wakeFd();
  int fd() const { return fd_.get(); }
  void signal() const;
  bool signalled() const;

 private:
  base::UniqueFd fd_;
};

enum class waitResult { kReady, kTimeout, kWoken };

// Waits until fd has the events (POLLIN or POLLOUT), the deadline passes or
// wake is signalled.
waitResult waitFor(int fd, short events, Deadline deadline, const wakeFd* wake);

// Reads exactly n bytes into out before the deadline; errors name the cause
// ("fin de la conexión", "tiempo agotado", "servidor cerrado" or the system's).
base::Status readFull(int fd, size_t n, std::string& out, Deadline deadline, const wakeFd* wake);
// Writes all bytes before the deadline.
base::Status writeAll(int fd, std::string_view bytes, Deadline deadline, const wakeFd* wake);

// Sets O_NONBLOCK on fd.
void setNonBlocking(int fd);

}  // namespace webfilter
