// Socket waits with a deadline and a wake-up, for the server and the client.
// Descriptors here are non-blocking; every wait ends at the deadline or when
// the wake-up is signalled, so no thread stays blocked in a socket call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace localapi {

using Deadline = std::chrono::steady_clock::time_point;

// An eventfd that stays readable once signalled. Thread-safe.
class wakeup {
 public:
  wakeup();
  int fd() const { return fd_.get(); }
  void signal() const;

 private:
  base::UniqueFd fd_;
};

// Signals a wake-up when a stop token is stopped (at once if it already is).
class wakeOnStop {
 public:
  explicit wakeOnStop(std::stop_token token);
  const wakeup& wake() const { return wake_; }

 private:
  wakeup wake_;
  std::stop_callback<std::function<void()>> callback_;
};

enum class waitResult { kReady, kTimeout, kWoken };

// Waits until fd has events (POLLIN or POLLOUT), the deadline passes, or wake
// is signalled.
waitResult waitFor(int fd, short events, Deadline deadline, const wakeup& wake);

// The stream's end; what a read returns once the peer closed its side.
const base::Error& errEndOfStream();
// The deadline passed: "tiempo agotado".
const base::Error& errTimeout();
// The wake-up was signalled: "conexión cerrada".
const base::Error& errClosed();

// One connected stream socket with a deadline for reading and writing alike.
class deadlineSocket {
 public:
  deadlineSocket(int fd, Deadline deadline, const wakeup& wake) : fd_(fd), deadline_(deadline), wake_(wake) {}
  // Reads what is there, at most buf.size() bytes; errEndOfStream() at the end.
  base::Result<size_t> read(std::span<char> buf) const;
  // Writes every byte, never raising SIGPIPE.
  base::Status write(std::string_view bytes) const;

 private:
  base::Status wait(short events) const;

  int fd_;
  Deadline deadline_;
  const wakeup& wake_;
};

// Sets O_NONBLOCK on fd.
base::Status setNonBlocking(int fd);

}  // namespace localapi
