/*
 * Moves whole messages over a socket: each transfer first tries the system call without blocking,
 * and only when the socket is not ready sleeps in waitFor until it is, the deadline passes or the
 * wake descriptor ends the wait.
 */
#include "internal/webfilter/serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "internal/base/errno_error.h"

namespace webfilter {

namespace {

base::Status waitError(waitResult r) {
  return base::Fail(r == waitResult::kTimeout ? "tiempo agotado" : "servidor cerrado");
}

}  // namespace

base::Status readFull(int fd, size_t n, std::string& out, Deadline deadline, const wakeFd* wake) {
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, out.data() + done, n - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<size_t>(got);
      continue;
    }
    // The peer closed before n bytes came, so a message cut short is an error too.
    if (got == 0) return base::Fail("fin de la conexión");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("leer", errno));
    if (auto r = waitFor(fd, POLLIN, deadline, wake); r != waitResult::kReady) return waitError(r);
  }
  return {};
}

base::Status writeAll(int fd, std::string_view bytes, Deadline deadline, const wakeFd* wake) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError("escribir", errno));
    if (auto r = waitFor(fd, POLLOUT, deadline, wake); r != waitResult::kReady) return waitError(r);
  }
  return {};
}

// Reads the flags first, so that those already set are kept.
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace webfilter
