#include "internal/webfilter/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/tools.h"

namespace webfilter {
namespace {

sockaddr_in loopback(const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  return addr;
}

// A connection from source to the server, not yet sending; -1 on failure.
int connectFrom(const sockaddr_in& source, const sockaddr_in& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A block page server on 127.0.0.1 whose idle connections would wait a
// minute for their request head, answering every request 403.
class pageServer {
 public:
  pageServer() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback("127.0.0.1", 0);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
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
  const sockaddr_in& address() const { return addr_; }

 private:
  sockaddr_in addr_{};
  std::unique_ptr<httpServer> server_;
  std::jthread thread_;
};

// A child as the ordinary user 65534 that opens count connections from each
// source address and holds them idle until destroyed (or 120 s pass).
class idleHolder : public base::testing::IdleConnectionsAs {
 public:
  idleHolder(const sockaddr_in& server, const std::vector<std::string>& sources, int count)
      : IdleConnectionsAs(65534, {}, [server, from = sourcesOf(sources), count] {
          for (const sockaddr_in& source : from) {
            for (int i = 0; i < count; ++i) {
              if (connectFrom(source, server) < 0) return false;
            }
          }
          return true;
        }) {}

 private:
  static std::vector<sockaddr_in> sourcesOf(const std::vector<std::string>& sources) {
    std::vector<sockaddr_in> from;
    for (const std::string& ip : sources) from.push_back(loopback(ip, 0));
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
    base::UniqueFd fd(connectFrom(loopback(c.client, 0), server.address()));
    ASSERT_TRUE(fd) << c.name;
    const std::string request = "GET / HTTP/1.1\r\nHost: ads.example\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ::shutdown(fd.get(), SHUT_WR);
    auto page = base::testing::ReadUntilClosed(fd.get(), std::chrono::seconds(30));
    ASSERT_TRUE(page.has_value()) << c.name;
    EXPECT_TRUE(page->starts_with("HTTP/1.1 403 Forbidden\r\n")) << c.name << ": " << *page;
  }
}

}  // namespace
}  // namespace webfilter
