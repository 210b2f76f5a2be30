#include "internal/webfilter/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/tools.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

// A listener on ip, any port; empty when the system cannot listen there.
struct ownerListener {
  base::UniqueFd fd;
  sockaddr_storage address{};

  explicit ownerListener(const std::string& ip) : address(testing::SocketAddress(ip, 0)) {
    base::UniqueFd s(testing::TCPSocket(address.ss_family, SOCK_NONBLOCK));
    socklen_t length = sizeof address;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), testing::SocketAddressLength(address)) != 0 ||
        ::listen(s.get(), 8) != 0 || ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    fd = std::move(s);
  }

  // ip with the listener's port.
  sockaddr_storage reachedAt(const std::string& ip) const {
    // The port lies at the same place in both families' addresses.
    return testing::SocketAddress(ip, ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port));
  }

  // The owner of the next accepted connection's other end.
  std::optional<uid_t> acceptedPeerOwner() const {
    base::UniqueFd accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    return localPeerOwner(accepted.get());
  }
};

TEST(PeerOwnerTest, TheKernelNamesTheUserOfAnOpenPeer) {
  VANTOR_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::string listenOn;
    std::string peerFrom, peerTo;  // the addresses of the peer's socket
  };
  // An IPv6 socket reaches IPv4 at IPv4-mapped addresses, and the socket
  // table names its ends in that form.
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.2", "127.0.0.1"},
      {"IPv6", "::1", "::1", "::1"},
      {"IPv4 from an IPv6 socket", "127.0.0.1", "::ffff:127.0.0.3", "::ffff:127.0.0.1"},
      {"IPv4 to an IPv6 listener", "::ffff:127.0.0.1", "127.0.0.4", "127.0.0.1"},
  };
  const bool hasIPv6 = static_cast<bool>(base::UniqueFd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  for (const Case& c : cases) {
    if (!hasIPv6 && (c.listenOn.contains(':') || c.peerFrom.contains(':'))) continue;
    ownerListener listener(c.listenOn);
    ASSERT_TRUE(listener.fd) << c.name;
    const sockaddr_storage from = testing::SocketAddress(c.peerFrom, 0), to = listener.reachedAt(c.peerTo);
    {
      base::UniqueFd own(testing::ConnectFrom(from, to));
      ASSERT_TRUE(own) << c.name;
      EXPECT_EQ(listener.acceptedPeerOwner(), ::geteuid()) << c.name;
    }
    base::testing::IdleConnectionsAs other(65534, {}, [from, to] { return testing::ConnectFrom(from, to) >= 0; });
    ASSERT_TRUE(other.Ready()) << c.name;
    EXPECT_EQ(listener.acceptedPeerOwner(), 65534u) << c.name;
  }
}

TEST(PeerOwnerTest, AClosedPeerHasNoOwner) {
  ownerListener listener("127.0.0.1");
  ASSERT_TRUE(listener.fd);
  ASSERT_EQ(::close(testing::ConnectFrom(testing::SocketAddress("127.0.0.1", 0), listener.address)), 0);
  EXPECT_EQ(listener.acceptedPeerOwner(), std::nullopt);
}

TEST(PeerOwnerTest, NotATCPConnectionIsUnknown) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_EQ(localPeerOwner(a.get()), std::nullopt);
}

}  // namespace
}  // namespace webfilter
