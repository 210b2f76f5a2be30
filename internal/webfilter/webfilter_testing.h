// Test helpers of the web filter: child servers that announce themselves
// on their first line of output, line reading with a time limit, and TCP
// connections from chosen loopback addresses.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/exec.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/dns.h"
#include "internal/webfilter/upstream.h"

namespace webfilter::testing {

// The bytes of a file of testdata/dns_settings.
inline std::string fixture(const std::string& name) {
  return base::testing::ReadFile(TESTDATA_DIR "/dns_settings/" + name);
}

// A child process whose standard output the test reads line by line; its
// standard input stays open until Stop (or the end of the object), which
// ends servers that wait for end of input. The child's group is killed when
// the object goes away.
class LineChild {
 public:
  explicit LineChild(std::vector<std::string> argv, bool keepStderr = false) {
    auto started =
        base::Process::Start({.argv = std::move(argv)},
                             {.input_pipe = true,
                              .output = base::ChildOutput::Pipe(),
                              .error = keepStderr ? base::ChildOutput::Fd(STDERR_FILENO) : base::ChildOutput::Null()});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    if (started) process_ = std::move(*started);
  }

  bool ok() const { return process_ != nullptr; }
  base::Process& process() { return *process_; }

  // The next line without its line feed, or nullopt at the end of output or
  // after timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_) return std::nullopt;
      pollfd p{process_->output_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(process_->output_fd(), chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Closes the child's input and waits for it.
  base::Status Stop() {
    process_->CloseInput();
    return process_->Wait();
  }

 private:
  std::unique_ptr<base::Process> process_;
  std::string buf_;
};

// A loopback port that was free for both UDP and TCP a moment ago, for tools
// that cannot bind port 0.
inline uint16_t FreePort() {
  for (;;) {
    base::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in sa{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    ::bind(udp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(udp.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    base::UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    if (::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return ntohs(sa.sin_port);
  }
}

// The socket address of ip (IPv4 or IPv6 text) and port; unspecified when
// ip does not parse.
inline sockaddr_storage SocketAddress(const std::string& ip, uint16_t port) {
  sockaddr_storage address{};
  auto& in = reinterpret_cast<sockaddr_in&>(address);
  auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
  if (::inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
  }
  return address;
}

// The length of address as its family has it.
inline socklen_t SocketAddressLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// An IPv4 socket address as an IPv6 socket names it (::ffff:a.b.c.d): such a
// socket binds and connects to it over IPv4. Async-signal-safe.
inline sockaddr_storage V4Mapped(const sockaddr_storage& ipv4) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(ipv4);
  sockaddr_storage mapped{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(mapped);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = in.sin_port;
  in6.sin6_addr.s6_addr[10] = in6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&in6.sin6_addr.s6_addr[12], &in.sin_addr, sizeof in.sin_addr);
  return mapped;
}

// A TCP socket of family with the extra socket flags; an IPv6 one takes
// IPv4-mapped addresses too, whatever the system's default. -1 on failure.
// Async-signal-safe.
inline int TCPSocket(int family, int flags = 0) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  const int no = 0;
  if (fd >= 0 && family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection from source (port 0: any) to server over a socket of
// source's family, not sending yet; -1 on failure, with errno as the failed
// call left it. Async-signal-safe.
inline int ConnectFrom(const sockaddr_storage& source, const sockaddr_storage& server) {
  const int fd = TCPSocket(source.ss_family);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), SocketAddressLength(source)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), SocketAddressLength(server)) != 0) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
    return -1;
  }
  return fd;
}

// dnsmasq on a loopback port with fixed answers and nothing else: fwd.test
// 192.0.2.10, ads.example 192.0.2.99, allowed.bad.test 192.0.2.11, bad.test
// 192.0.2.12, and extra arguments.
class Dnsmasq {
 public:
  explicit Dnsmasq(std::vector<std::string> extra = {}) {
    // Another test may take the port between FreePort and dnsmasq's bind;
    // dnsmasq then ends at once and starts again on another port.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      std::vector<std::string> argv = {"dnsmasq",
                                       "--no-daemon",
                                       "--no-resolv",
                                       "--no-hosts",
                                       "--bind-interfaces",
                                       "--listen-address=127.0.0.1",
                                       "--port=" + std::to_string(port_),
                                       "--pid-file=",
                                       "--cache-size=0",
                                       "--address=/fwd.test/192.0.2.10",
                                       "--address=/ads.example/192.0.2.99",
                                       "--address=/allowed.bad.test/192.0.2.11",
                                       "--address=/bad.test/192.0.2.12"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child_ = std::make_unique<LineChild>(std::move(argv));
      if (answers()) return;
    }
    ADD_FAILURE() << "dnsmasq did not start";
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits (at most about 15 s) until dnsmasq answers; false at once when it
  // has ended.
  bool answers() {
    if (!child_->ok()) return false;
    for (int i = 0; i < 100; ++i) {
      auto q = BuildQuery(1, "fwd.test", kTypeA);
      if (exchangeUDP(*ParseAddrPort(address()), *q, std::chrono::milliseconds(100), nullptr)) return true;
      pollfd ended{.fd = child_->process().exit_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&ended, 1, 0) == 1) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  uint16_t port_ = 0;
  std::unique_ptr<LineChild> child_;
};

}  // namespace webfilter::testing
