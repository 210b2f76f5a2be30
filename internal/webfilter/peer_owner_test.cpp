#include "internal/webfilter/peer_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/tools.h"

namespace webfilter {
namespace {

// A listener on the loopback address of family, any port; empty when the
// system has no such address.
struct ownerListener {
  base::UniqueFd fd;
  sockaddr_storage address{};
  socklen_t length = sizeof address;

  explicit ownerListener(int family) {
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in = {.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6 = {};
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
    }
    base::UniqueFd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s.get(), 8) != 0 || ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    fd = std::move(s);
  }

  // A connection from the caller; -1 on failure. Async-signal-safe.
  int connectHere() const {
    int c = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c >= 0 && ::connect(c, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(c);
      return -1;
    }
    return c;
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
  for (int family : {AF_INET, AF_INET6}) {
    ownerListener listener(family);
    if (!listener.fd && family == AF_INET6) continue;  // a system without IPv6
    ASSERT_TRUE(listener.fd) << family;
    {
      base::UniqueFd own(listener.connectHere());
      ASSERT_TRUE(own) << family;
      EXPECT_EQ(listener.acceptedPeerOwner(), ::geteuid()) << family;
    }
    base::testing::IdleConnectionsAs other(65534, {}, [&listener] { return listener.connectHere() >= 0; });
    ASSERT_TRUE(other.Ready()) << family;
    EXPECT_EQ(listener.acceptedPeerOwner(), 65534u) << family;
  }
}

TEST(PeerOwnerTest, AClosedPeerHasNoOwner) {
  ownerListener listener(AF_INET);
  ASSERT_TRUE(listener.fd);
  ASSERT_EQ(::close(listener.connectHere()), 0);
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
