/*
 * Performs single DNS exchanges over fresh non-blocking sockets. Both exchange functions open
 * their socket through connectedSocket and do their waiting in waitFor or in helpers that take the
 * same deadline and wake, which is how a time limit or a wake-up ends them. UDP loops until a
 * fitting datagram arrives; TCP finishes connecting first, then passes the socket to
 * writeTCPMessage and readTCPMessage, which also work on a descriptor supplied by another caller.
 */
#include "internal/webfilter/upstream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fmt/core.h"
#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/webfilter/dns.h"

namespace webfilter {
namespace {

// The largest length a 2-byte prefix can express. It also exceeds the largest UDP payload, so recv
// does not cut a datagram short.
constexpr size_t kMaxMessage = 65535;

base::Result<base::UniqueFd> connectedSocket(const AddrPort& address, int type) {
  socklen_t length = 0;
  sockaddr_storage sa = address.Sockaddr(&length);
  base::UniqueFd fd(::socket(sa.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError("socket", errno));
  // On a non-blocking TCP socket EINPROGRESS means that connecting goes on, and the caller must
  // wait for its outcome. For UDP, connect just fixes the peer: the kernel then drops datagrams
  // from other addresses, and send and recv need no address.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0 && errno != EINPROGRESS) {
    return base::Fail(base::ErrnoError(fmt::format("dial {}", address.String()), errno));
  }
  return fd;
}

// Meant for results other than kReady: whatever is not a timeout is reported as a closed server.
base::Error waitError(waitResult r, const AddrPort& address) {
  return base::Error(
      fmt::format("{}: {}", address.String(), r == waitResult::kTimeout ? "tiempo agotado" : "servidor cerrado"));
}

}  // namespace

base::Result<std::string> exchangeUDP(const AddrPort& address, std::string_view message, std::chrono::nanoseconds limit,
                                      const wakeFd* wake) {
  auto fd = connectedSocket(address, SOCK_DGRAM);
  if (!fd) return base::Fail(fd.error());
  // Set once, so a wait that follows an ignored datagram gets only the time that is left.
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  if (::send(fd->get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    return base::Fail(base::ErrnoError(fmt::format("write udp {}", address.String()), errno));
  }
  // The ID is the first two bytes, high byte first: 0x12 0x34 gives 0x1234. The casts to uint8_t
  // keep bytes from 0x80 up from turning negative.
  const uint16_t id =
      message.size() >= 2
          ? static_cast<uint16_t>(static_cast<uint8_t>(message[0]) << 8 | static_cast<uint8_t>(message[1]))
          : 0;
  // One buffer per thread saves allocating 64 KiB per query. It keeps its full size, and the
  // answer is copied out of it.
  thread_local std::string buf(kMaxMessage, '\0');
  for (;;) {
    ssize_t n = ::recv(fd->get(), buf.data(), buf.size(), 0);
    if (n >= static_cast<ssize_t>(kHeaderLen)) {
      const uint16_t gotID = static_cast<uint16_t>(static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]));
      // The top bit of the third byte is QR: 0x81 passes as a response, 0x01 is a query and is
      // ignored.
      if (gotID == id && (static_cast<uint8_t>(buf[2]) & 0x80) != 0) {
        return buf.substr(0, static_cast<size_t>(n));
      }
      continue;
    }
    // A datagram shorter than a header, even an empty one, does not mean end of stream on UDP.
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::ErrnoError(fmt::format("read udp {}", address.String()), errno));
    }
    if (auto r = waitFor(fd->get(), POLLIN, deadline, wake); r != waitResult::kReady) {
      return base::Fail(waitError(r, address));
    }
  }
}

base::Result<std::string> exchangeTCP(const AddrPort& address, std::string_view message, std::chrono::nanoseconds limit,
                                      const wakeFd* wake) {
  auto fd = connectedSocket(address, SOCK_STREAM);
  if (!fd) return base::Fail(fd.error());
  const auto start = std::chrono::steady_clock::now();
  // The socket becomes writable when connecting ends, whether it succeeded or failed; SO_ERROR
  // below tells which.
  if (auto r = waitFor(fd->get(), POLLOUT, start + limit, wake); r != waitResult::kReady) {
    return base::Fail(waitError(r, address));
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return base::Fail(base::ErrnoError(fmt::format("dial tcp {}", address.String()), err));
  // The clock restarts after connecting. With a limit of 2 s, connecting may take 2 s and the
  // exchange another 4 s.
  const Deadline deadline = std::chrono::steady_clock::now() + 2 * limit;
  if (auto st = writeTCPMessage(fd->get(), message, deadline, wake); !st) return base::Fail(st.error());
  return readTCPMessage(fd->get(), deadline, wake);
}

base::Result<std::string> readTCPMessage(int fd, Deadline deadline, const wakeFd* wake) {
  std::string prefix;
  if (auto st = readFull(fd, 2, prefix, deadline, wake); !st) return base::Fail(st.error());
  // The bytes 0x01 0x2c give 1 * 256 + 44 = 300.
  const size_t length = static_cast<uint8_t>(prefix[0]) << 8 | static_cast<uint8_t>(prefix[1]);
  if (length < kHeaderLen) return base::Fail(errTruncated());
  std::string message;
  if (auto st = readFull(fd, length, message, deadline, wake); !st) return base::Fail(st.error());
  return message;
}

base::Status writeTCPMessage(int fd, std::string_view message, Deadline deadline, const wakeFd* wake) {
  // A longer message would wrap in the prefix: 65536 would be announced as 0.
  if (message.size() > kMaxMessage) return base::Fail("dns: mensaje demasiado grande");
  std::string framed;
  framed.reserve(2 + message.size());
  framed.push_back(static_cast<char>(message.size() >> 8));
  framed.push_back(static_cast<char>(message.size()));
  framed.append(message);
  return writeAll(fd, framed, deadline, wake);
}

}  // namespace webfilter
