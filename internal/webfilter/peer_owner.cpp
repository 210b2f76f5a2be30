#include "internal/webfilter/peer_owner.h"

#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "internal/base/files.h"
#endif

namespace webfilter {

#if defined(__linux__)

namespace {

// One end of a connection, its address bytes (4 or 16) and port in network
// order. An IPv6 socket speaks IPv4 to IPv4-mapped addresses (::ffff:a.b.c.d)
// and is named by them, on either end; such an end is kept as the IPv4 one
// it is, so that both forms of an end compare equal.
struct endpoint {
  sa_family_t family = AF_UNSPEC;
  uint32_t address[4] = {};
  uint16_t port = 0;
  bool operator==(const endpoint&) const = default;
};

endpoint endpointOf(sa_family_t family, const void* address, uint16_t port) {
  const auto* in6 = static_cast<const in6_addr*>(address);
  if (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(in6)) return endpointOf(AF_INET, &in6->s6_addr[12], port);
  endpoint out{.port = port};
  if (family == AF_INET || family == AF_INET6) {
    out.family = family;
    std::memcpy(out.address, address, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr));
  }
  return out;
}

endpoint endpointOf(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
    return endpointOf(AF_INET, &in.sin_addr, in.sin_port);
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
  return endpointOf(sa.ss_family, &in6.sin6_addr, in6.sin6_port);
}

// The kernel writes an IPv4 address in the first word of the id's field.
endpoint endpointOf(const inet_diag_msg& found, bool source) {
  const inet_diag_sockid& id = found.id;
  return endpointOf(found.idiag_family, source ? id.idiag_src : id.idiag_dst, source ? id.idiag_sport : id.idiag_dport);
}

}  // namespace

std::optional<uid_t> localPeerOwner(int fd) {
  sockaddr_storage ours{}, theirs{};
  socklen_t oursLength = sizeof ours, theirsLength = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
    return {};
  }
  const endpoint local = endpointOf(ours), peer = endpointOf(theirs);
  if (local.family == AF_UNSPEC || local.family != peer.family) return {};
  base::UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return {};
  // The peer's socket is the one whose own end is our peer's and whose
  // other end is ours. IPv4 ends are looked up as such: the kernel finds an
  // IPv6 socket speaking IPv4 by them too.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header = {.nlmsg_len = sizeof request, .nlmsg_type = SOCK_DIAG_BY_FAMILY, .nlmsg_flags = NLM_F_REQUEST};
  request.body.sdiag_family = static_cast<uint8_t>(local.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = peer.port;
  request.body.id.idiag_dport = local.port;
  std::memcpy(request.body.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(request.body.id.idiag_dst, local.address, sizeof local.address);
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0, .nl_groups = 0};
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request)) {
    return {};
  }
  // The kernel answers while it takes the request, so the answer waits.
  alignas(nlmsghdr) char reply[1024];
  const ssize_t n = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (n < 0 || !NLMSG_OK(header, static_cast<size_t>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};  // an error answer: no such socket on this computer
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // A listening socket on the peer's address would also answer.
  if (endpointOf(*found, true) != peer || endpointOf(*found, false) != local) return {};
  // A closed socket has no file left, and the owner given is no longer sure.
  if (found->idiag_inode == 0) return {};
  return found->idiag_uid;
}

#else

// Other systems have no such lookup here.
std::optional<uid_t> localPeerOwner(int) { return {}; }

#endif

}  // namespace webfilter
