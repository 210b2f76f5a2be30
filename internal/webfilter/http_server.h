// A small HTTP/1.x server for the block page: one request per connection,
// answered and closed. Every connection runs on a bounded worker pool; the
// request head must arrive within the header limit and fit in the header
// byte limit, and the answer must leave within the write limit.
//
// Threads: serve() runs the accept loop on the caller's task; close() may be
// called from any task and wakes the accept and every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>

#include "internal/base/files.h"
#include "internal/webfilter/blockpage.h"
#include "internal/webfilter/serving.h"

namespace webfilter {

struct httpLimits {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxHeaderBytes = 16384;
  size_t maxConns = 64;  // more are closed at once
};

class httpServer {
 public:
  httpServer(base::UniqueFd listener, httpHandler handler, httpLimits limits = {});
  ~httpServer() { close(); }

  // Accepts until close(); returns once every connection has ended.
  void serve();
  void close();

 private:
  void handle(int fd);

  base::UniqueFd listener_;
  httpHandler handler_;
  httpLimits limits_;
  wakeFd wake_;
  std::atomic<bool> closing_{false};
  workerPool pool_;
  std::atomic<size_t> active_{0};
  std::mutex mu_;
  std::set<int> conns_;
};

}  // namespace webfilter
