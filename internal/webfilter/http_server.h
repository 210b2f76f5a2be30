// A small HTTP/1.x server for the block page: one request per connection,
// answered and closed. Every connection runs on a bounded worker pool; the
// request head must arrive within the header limit and fit in the header
// byte limit, and the answer must leave within the write limit.
//
// Any local process can open connections and leave them idle, so one client
// address holds at most maxPerClient of them and all clients at most
// maxConns: a new connection over either bound takes the place of the
// oldest idle one (still waiting for its request head) of that client, or
// of anyone when the total is reached, which is closed. Only when none is
// idle is the new connection closed instead.
//
// Threads: serve() runs the accept loop on the caller's task; close() may be
// called from any task and wakes the accept and every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/files.h"
#include "internal/webfilter/blockpage.h"
#include "internal/webfilter/serving.h"

namespace webfilter {

struct httpLimits {
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds readTimeout{10000};
  std::chrono::milliseconds writeTimeout{10000};
  size_t maxHeaderBytes = 16384;
  size_t maxConns = 64;
  size_t maxPerClient = 16;
};

class httpServer {
 public:
  httpServer(base::UniqueFd listener, httpHandler handler, httpLimits limits = {});
  ~httpServer() { close(); }

  // Accepts until close(); returns once every connection has ended.
  void serve();
  void close();

 private:
  // One connection the server holds.
  struct conn {
    std::string client;  // the peer's address without its port
    uint64_t order = 0;  // acceptance order
    bool idle = true;    // its request head has not arrived yet
  };

  void handle(int fd);
  // Registers fd, making room as told above; false when there is none.
  bool admit(int fd);
  // Ends the oldest idle connection of client (of anyone when empty).
  bool dropOldestIdle(const std::string& client);
  void forget(int fd);
  void markBusy(int fd);

  base::UniqueFd listener_;
  httpHandler handler_;
  httpLimits limits_;
  wakeFd wake_;
  std::atomic<bool> closing_{false};
  workerPool pool_;
  std::atomic<size_t> active_{0};
  std::mutex mu_;
  std::map<int, conn> conns_;                  // registered connections
  std::map<std::string, size_t> perClient_;   // registered connections per client
  uint64_t accepted_ = 0;
};

}  // namespace webfilter
