/*
 * Converts addresses and ports between text, the IP and AddrPort values, and socket addresses.
 * Both families share one 16-byte array in network order, and family tells which part counts. IPv4
 * values keep the first 12 bytes zero, which the defaulted comparison relies on. Parsing runs from
 * ParseAddrPort() through SplitHostPort() to ParseIP(), and fails as a whole if any step does.
 */
#include "internal/webfilter/netaddr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace webfilter {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IP::Is4In6() const { return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin()); }

bool IP::IsUnspecified() const {
  if (Is4()) return V4Bytes()[0] == 0 && V4Bytes()[1] == 0 && V4Bytes()[2] == 0 && V4Bytes()[3] == 0;
  return Is6() && bytes == std::array<uint8_t, 16>{};
}

bool IP::IsLoopback() const {
  if (Is4()) return V4Bytes()[0] == 127;
  return Is6() && bytes == V6Loopback().bytes;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  IP v4 = *this;
  v4.family = Family::kV4;
  v4.zone.clear();
  // Clears the ff ff of the prefix; otherwise the result would differ from the same address built
  // by V4().
  std::fill(v4.bytes.begin(), v4.bytes.begin() + 12, 0);
  return v4;
}

std::string IP::String() const {
  char text[INET6_ADDRSTRLEN];
  if (Is4()) return ::inet_ntop(AF_INET, V4Bytes(), text, sizeof text);
  if (!Is6()) return "invalid IP";
  std::string out = ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  if (!zone.empty()) out += "%" + zone;
  return out;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip{.family = Family::kV4};
  ip.bytes[12] = a, ip.bytes[13] = b, ip.bytes[14] = c, ip.bytes[15] = d;
  return ip;
}

IP IP::V6Loopback() {
  IP ip{.family = Family::kV6};
  ip.bytes[15] = 1;
  return ip;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::string_view zone;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    zone = text.substr(pct + 1);
    text = text.substr(0, pct);
    if (zone.empty()) return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  // inet_pton needs a terminated string, which a view does not promise, so the text is copied; the
  // size check keeps a byte for the terminator.
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IP ip;
  if (zone.empty() && ::inet_pton(AF_INET, buf, ip.bytes.data() + 12) == 1) {
    ip.family = IP::Family::kV4;
    return ip;
  }
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  ip.family = IP::Family::kV6;
  ip.zone = zone;
  return ip;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    // For "[::1]:53" the bracket is at 4, giving "::1" and "53". Both views point into text and
    // last no longer than it does.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  size_t colon = text.rfind(':');
  // More than one colon without brackets is ambiguous, so "::1:53" is refused. Empty parts pass
  // here: ":53" splits into an empty host and "53".
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<AddrPort> ParseAddrPort(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts) return std::nullopt;
  auto [host, portText] = *parts;
  auto ip = ParseIP(host);
  if (!ip || (ip->Is6() != text.starts_with("["))) return std::nullopt;
  // Wider than a port, so that 70000 is read whole and then refused by the range check. Comparing
  // end refuses trailing text, as in "53x".
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  return AddrPort{*ip, static_cast<uint16_t>(port)};
}

std::string AddrPort::String() const {
  std::string host = ip.String();
  return (ip.Is6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

sockaddr_storage AddrPort::Sockaddr(socklen_t* length) const {
  sockaddr_storage ss{};
  if (ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.V4Bytes(), 4);
    *length = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
    // The name is looked up at each call; one that matches no interface gives 0, which means no
    // scope.
    if (!ip.zone.empty()) sin6->sin6_scope_id = ::if_nametoindex(ip.zone.c_str());
    *length = sizeof(sockaddr_in6);
  }
  return ss;
}

// sa must point to storage as large as its family needs. Any family other than these two yields an
// unset address and port 0.
AddrPort AddrPort::FromSockaddr(const sockaddr* sa) {
  AddrPort out;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    out.ip.family = IP::Family::kV4;
    std::memcpy(out.ip.bytes.data() + 12, &sin->sin_addr, 4);
    out.port = ntohs(sin->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out.ip.family = IP::Family::kV6;
    std::memcpy(out.ip.bytes.data(), &sin6->sin6_addr, 16);
    if (sin6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE];
      // The number stands in when the interface no longer has a name to give.
      out.ip.zone = ::if_indextoname(sin6->sin6_scope_id, name) ? name : std::to_string(sin6->sin6_scope_id);
    }
    out.port = ntohs(sin6->sin6_port);
  }
  return out;
}

}  // namespace webfilter
