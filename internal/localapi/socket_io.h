// Socket reads and writes with a deadline and a wake-up, for the server and
// the client. Descriptors here are non-blocking; every wait ends at the
// deadline or when the wake-up is signalled, so no thread stays blocked in a
// socket call.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/wakeup.h"

namespace localapi {

using Deadline = std::chrono::steady_clock::time_point;

// The stream's end; what a read returns once the peer closed its side.
const base::Error& errEndOfStream();
// The deadline passed: "tiempo agotado".
const base::Error& errTimeout();
// The wake-up was signalled: "conexión cerrada".
const base::Error& errClosed();

// One connected stream socket with a deadline for reading and writing alike.
class deadlineSocket {
 public:
  deadlineSocket(int fd, Deadline deadline, const base::WakeFd& wake) : fd_(fd), deadline_(deadline), wake_(wake) {}
  // Reads what is there, at most buf.size() bytes; errEndOfStream() at the end.
  base::Result<size_t> read(std::span<char> buf) const;
  // Writes every byte, never raising SIGPIPE.
  base::Status write(std::string_view bytes) const;

 private:
  base::Status wait(short events) const;

  int fd_;
  Deadline deadline_;
  const base::WakeFd& wake_;
};

}  // namespace localapi
