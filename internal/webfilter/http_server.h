// A small HTTP/1.x server for the block page: one request per connection,
// answered and closed. Every connection runs on a bounded worker pool; the
// request head must arrive within the header limit and fit in the header
// byte limit, and the answer must leave within the write limit.
//
// Any local process can open connections and leave them idle or unread,
// from any loopback address, so connections are counted per client: the
// user whose socket is the other end, as the kernel tells (the peer's
// address when it tells none). One client holds at most maxPerClient
// connections and all clients at most maxConns: a new connection over
// either bound takes the place of one that is not being answered (one
// answered already first, then the oldest): of its own client at that
// client's bound, else of the client holding the most, if that one holds
// more than the new connection's client. Only when there is none is the new
// connection closed instead. New connections wait in the listener's queue
// while the worker tasks are at their bound.
//
// Threads: serve() runs the accept loop on the caller's task; close() may be
// called from any task and wakes the accept and every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
  // Where a connection is: only one being answered is never taken away.
  enum class phase { kAwaitingHead, kAnswering, kAnswered };

  // One connection the server holds.
  struct conn {
    std::string client;  // whom it counts against
    uint64_t order = 0;  // acceptance order
    phase at = phase::kAwaitingHead;
  };

  // Waits until a worker task may start; false once closing.
  bool awaitTaskRoom();
  void handle(int fd);
  // Registers fd, making room as told above; false when there is none.
  bool admit(int fd);
  // True when a new connection of client fits, after ending the one whose
  // place it takes when needed; false when none may be taken. mu_ held.
  bool makeRoom(const std::string& client);
  // Takes a registered connection out of the counts; mu_ held.
  void unregister(std::map<int, conn>::iterator it);
  void forget(int fd);
  void enter(int fd, phase at);

  base::UniqueFd listener_;
  httpHandler handler_;
  httpLimits limits_;
  wakeFd wake_;
  std::atomic<bool> closing_{false};
  workerPool pool_;
  std::mutex mu_;
  std::condition_variable taskEnded_;
  size_t tasks_ = 0;                         // worker tasks not ended, dropped connections' too
  std::map<int, conn> conns_;                // registered connections
  std::map<std::string, size_t> perClient_;  // registered connections per client
  uint64_t accepted_ = 0;
};

}  // namespace webfilter
