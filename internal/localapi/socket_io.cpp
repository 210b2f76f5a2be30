/*
 * Runs stream reads and writes as loops that try the socket call first and poll only when it would
 * block. The deadline is one fixed point in time, checked before each attempt, so a peer that
 * trickles bytes cannot stretch it. wait() turns a timeout or a wake-up into the shared error
 * values that both loops hand on.
 */
#include "internal/localapi/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/errno_error.h"

namespace localapi {

const base::Error& errEndOfStream() {
  static const base::Error e("fin de la conexión");
  return e;
}

const base::Error& errTimeout() {
  static const base::Error e("tiempo agotado");
  return e;
}

const base::Error& errClosed() {
  static const base::Error e("conexión cerrada");
  return e;
}

base::Status deadlineSocket::wait(short events) const {
  switch (base::WaitFor(fd_, events, deadline_, &wake_)) {
    case base::WaitResult::kReady: return {};
    case base::WaitResult::kTimeout: return base::Fail(errTimeout());
    case base::WaitResult::kWoken: return base::Fail(errClosed());
  }
  return {};
}

base::Result<size_t> deadlineSocket::read(std::span<char> buf) const {
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline_) return base::Fail(errTimeout());
    // buf must not be empty: a zero-length recv returns 0, which reads as the end of the stream.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return base::Fail(errEndOfStream());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("leer", errno));
    if (auto s = wait(POLLIN); !s) return base::Fail(s.error());
  }
}

base::Status deadlineSocket::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    if (std::chrono::steady_clock::now() >= deadline_) return base::Fail(errTimeout());
    // A send may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6. After
    // an error the peer may therefore hold a beginning of the text.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("escribir", errno));
    if (auto s = wait(POLLOUT); !s) return s;
  }
  return {};
}

}  // namespace localapi
