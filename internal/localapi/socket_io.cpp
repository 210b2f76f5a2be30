#include "internal/localapi/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal/base/errno_error.h"

namespace localapi {

wakeup::wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void wakeup::signal() const {
  uint64_t one = 1;
  (void)::write(fd_.get(), &one, sizeof one);
}

wakeOnStop::wakeOnStop(std::stop_token token) : callback_(std::move(token), [this] { wake_.signal(); }) {}

waitResult waitFor(int fd, short events, Deadline deadline, const wakeup& wake) {
  pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return waitResult::kTimeout;
    int timeout = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return waitResult::kWoken;  // nothing to wait on any more
    if (fds[1].revents != 0) return waitResult::kWoken;
    if (n > 0 && fds[0].revents != 0) return waitResult::kReady;
  }
}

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
  switch (waitFor(fd_, events, deadline_, wake_)) {
    case waitResult::kReady: return {};
    case waitResult::kTimeout: return base::Fail(errTimeout());
    case waitResult::kWoken: return base::Fail(errClosed());
  }
  return {};
}

base::Result<size_t> deadlineSocket::read(std::span<char> buf) const {
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline_) return base::Fail(errTimeout());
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

base::Status setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::ErrnoError("fcntl O_NONBLOCK", errno));
  }
  return {};
}

}  // namespace localapi
