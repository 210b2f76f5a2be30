#include "internal/webfilter/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

// A block page server on 127.0.0.1 whose idle connections would wait a
// minute for their request head, answering every request 403.
class pageServer {
 public:
  pageServer() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    addr_ = testing::SocketAddress("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr_), testing::SocketAddressLength(addr_)), 0);
    EXPECT_EQ(::listen(fd.get(), 256), 0);
    socklen_t len = sizeof addr_;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr_), &len);
    server_ = std::make_unique<httpServer>(
        std::move(fd), [](const httpRequest&) { return httpResponse{.status = 403, .body = "bloqueado"}; },
        httpLimits{.headerTimeout = std::chrono::seconds(60),
                   .readTimeout = std::chrono::seconds(60),
                   .writeTimeout = std::chrono::seconds(60)});
    thread_ = std::jthread([this] { server_->serve(); });
  }
  ~pageServer() {
    server_->close();
    thread_.join();
  }
  const sockaddr_storage& address() const { return addr_; }

 private:
  sockaddr_storage addr_{};
  std::unique_ptr<httpServer> server_;
  std::jthread thread_;
};

// A child as the ordinary user 65534 that opens count connections from each
// source address and holds them idle until destroyed (or 120 s pass).
class idleHolder : public base::testing::IdleConnectionsAs {
 public:
  idleHolder(const sockaddr_storage& server, const std::vector<std::string>& sources, int count)
      : IdleConnectionsAs(65534, {}, [server, from = sourcesOf(sources), count] {
          for (const sockaddr_storage& source : from) {
            for (int i = 0; i < count; ++i) {
              if (testing::ConnectFrom(source, server) < 0) return false;
            }
          }
          return true;
        }) {}

 private:
  static std::vector<sockaddr_storage> sourcesOf(const std::vector<std::string>& sources) {
    std::vector<sockaddr_storage> from;
    for (const std::string& ip : sources) from.push_back(testing::SocketAddress(ip, 0));
    return from;
  }
};

TEST(HttpServerTest, IdleConnectionsOfOthersNeverKeepAPageFromAClient) {
  VANTOR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::vector<std::string> hostile;  // source addresses, 64 / their number connections each
    std::string client;
  };
  const Case cases[] = {
      {"64 from the client's own address", {"127.0.0.1"}, "127.0.0.1"},
      {"16 from each of four addresses", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, "127.0.0.6"},
  };
  for (const Case& c : cases) {
    pageServer server;
    idleHolder holder(server.address(), c.hostile, 64 / static_cast<int>(c.hostile.size()));
    ASSERT_TRUE(holder.Ready()) << c.name;
    // Accepted after every held connection.
    base::UniqueFd fd(testing::ConnectFrom(testing::SocketAddress(c.client, 0), server.address()));
    ASSERT_TRUE(fd) << c.name;
    const std::string request = "GET / HTTP/1.1\r\nHost: ads.example\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd.get(), SHUT_WR);
    auto page = base::testing::ReadUntilClosed(fd.get(), std::chrono::seconds(30));
    ASSERT_TRUE(page.has_value()) << c.name;
    EXPECT_TRUE(page->starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.name << ": " << *page;
  }
}

// How a hostile user's flood asks for the page.
enum class floodKind {
  kUnreadAnswers,  // full requests whose answers are never read, nor the connections closed
  kSlowHeads,      // request heads that never end, a byte at a time
};

// The flood's n-th connection to server, its request sent: every other one
// from the browser's own 127.0.0.1, the rest from 1,000 other loopback
// addresses, in the IPv4-mapped form when server is given in it. -1 when it
// could not be made; refused tells whether the server refused it.
// Async-signal-safe.
int floodConnection(const sockaddr_storage& server, uint32_t n, std::string_view request, bool& refused) {
  const uint32_t offset = n % 2 == 0 ? 0 : 1 + n / 2 % 1000;
  sockaddr_storage source{};
  reinterpret_cast<sockaddr_in&>(source) = {
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK + offset)}, .sin_zero = {}};
  const int fd = testing::ConnectFrom(server.ss_family == AF_INET6 ? testing::V4Mapped(source) : source, server);
  if (fd < 0) {
    refused = errno == ECONNREFUSED;
    return -1;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Floods server as the calling user with live (at most 160) connections at
// once, each replaced as soon as the server lets it go, until the server
// refuses connections (or 15 s pass); true when it ended by that refusal.
// Runs in a forked child: only async-signal-safe calls.
bool floodUntilRefused(const sockaddr_storage& server, floodKind kind, size_t live) {
  const bool full = kind == floodKind::kUnreadAnswers;
  const std::string_view request = full ? "GET / HTTP/1.1\r\nHost: ads.example\r\n\r\n" : "GET / HTTP/1.1\r\nHost: ads";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  uint32_t opened = 0;
  bool refused = false;
  pollfd connections[160];
  const std::span<pollfd> polled(connections, std::min(live, std::size(connections)));
  for (pollfd& p : polled) {
    p = {.fd = floodConnection(server, opened++, request, refused), .events = POLLRDHUP, .revents = 0};
    if (p.fd < 0) return false;
  }
  int kept[256];  // answered connections held open, unread
  std::fill(std::begin(kept), std::end(kept), -1);
  size_t nextKept = 0;
  auto lastByte = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    (void)::poll(polled.data(), polled.size(), 10);
    const bool trickle = !full && std::chrono::steady_clock::now() - lastByte >= std::chrono::milliseconds(100);
    if (trickle) lastByte = std::chrono::steady_clock::now();
    for (pollfd& p : polled) {
      if (p.revents == 0) {
        if (trickle) (void)::send(p.fd, "s", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
      if (full) {
        // Let go but kept open: the server would wait in vain for its end.
        if (kept[nextKept] >= 0) ::close(kept[nextKept]);
        kept[nextKept] = p.fd;
        nextKept = (nextKept + 1) % std::size(kept);
      } else {
        ::close(p.fd);
      }
      p = {.fd = floodConnection(server, opened++, request, refused), .events = POLLRDHUP, .revents = 0};
      if (p.fd < 0) return refused;
    }
  }
  return false;
}

// A child as the ordinary user uid flooding the server as told above.
class floodAs : public base::testing::IdleConnectionsAs {
 public:
  floodAs(const sockaddr_storage& server, floodKind kind, uid_t uid, size_t live)
      : IdleConnectionsAs(uid, {}, [server, kind, live] { return floodUntilRefused(server, kind, live); }) {}
};

// A browser's connection from 127.0.0.1; empty when it could not be made
// within limit.
base::UniqueFd browserConnection(const sockaddr_storage& server, std::chrono::milliseconds limit) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // A connect the kernel holds back retries for minutes otherwise.
  const timeval connectLimit{.tv_sec = limit.count() / 1000, .tv_usec = limit.count() % 1000 * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &connectLimit, sizeof connectLimit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&server), testing::SocketAddressLength(server)) != 0) {
    return {};
  }
  return fd;
}

// A browser's visit: two connections at once, a full request on the first
// and the second kept as a spare, as browsers do; the answer read to its
// end. True when the page came whole within limit.
bool visitPage(const sockaddr_storage& server, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  base::UniqueFd fd = browserConnection(server, limit);
  const base::UniqueFd spare = browserConnection(server, limit);
  const std::string request = "GET / HTTP/1.1\r\nHost: ads.example\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
  if (!fd || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  auto page = base::testing::ReadUntilClosed(fd.get(), left);
  return page && page->starts_with("HTTP/1.1 403 Forbidden\r\n") && page->ends_with("bloqueado");
}

TEST(HttpServerTest, OtherUsersFloodsNeverKeepThePageFromABrowser) {
  VANTOR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    floodKind kind;
    std::vector<uid_t> users;  // 160 connections at once between them
    bool overIPv6 = false;     // from IPv6 sockets, at IPv4-mapped addresses
  };
  const Case cases[] = {
      {"answers never read", floodKind::kUnreadAnswers, {65534}},
      {"heads never ending", floodKind::kSlowHeads, {65534}},
      {"heads never ending, from IPv6 sockets", floodKind::kSlowHeads, {65534}, true},
      // Together they fill every place the server has with answered connections.
      {"answers never read, four users", floodKind::kUnreadAnswers, {65534, 65533, 65532, 65531}},
  };
  for (const Case& c : cases) {
    std::list<floodAs> floods;  // end after the server, which ends them
    auto server = std::make_unique<pageServer>();
    const sockaddr_storage flooded = c.overIPv6 ? testing::V4Mapped(server->address()) : server->address();
    for (uid_t uid : c.users) floods.emplace_back(flooded, c.kind, uid, 160 / c.users.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is in full swing
    int missed = 0;
    for (int visit = 0; visit < 30 && missed < 2; ++visit) {
      if (!visitPage(server->address(), std::chrono::seconds(2))) ++missed;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(missed, 2) << c.name;
    server.reset();
    for (floodAs& flood : floods) {
      EXPECT_TRUE(flood.Ready()) << c.name << ": the flood did not run until the server went away";
    }
  }
}

}  // namespace
}  // namespace webfilter
