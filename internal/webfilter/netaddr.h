// IP addresses and ip:port texts as the resolver's settings spell them:
// IPv4 dotted decimal, IPv6 in brackets with an optional zone.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webfilter {

struct IP {
  enum class Family : uint8_t { kUnset, kV4, kV6 };
  Family family = Family::kUnset;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the last four
  std::string zone;                 // IPv6 only

  bool Is4() const { return family == Family::kV4; }
  bool Is6() const { return family == Family::kV6; }
  bool Is4In6() const;
  const uint8_t* V4Bytes() const { return bytes.data() + 12; }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  // An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
  IP Unmap() const;
  // Dotted decimal, or compressed lower-case IPv6 with "%zone".
  std::string String() const;

  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6Loopback();
  friend bool operator==(const IP&, const IP&) = default;
};

struct AddrPort {
  IP ip;
  uint16_t port = 0;

  // "192.0.2.1:53", "[::1]:53".
  std::string String() const;
  // The socket address; its length in *length.
  sockaddr_storage Sockaddr(socklen_t* length) const;
  static AddrPort FromSockaddr(const sockaddr* sa);
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

std::optional<IP> ParseIP(std::string_view text);
// "ip:port" with the IPv6 address in brackets; the port is 0 to 65535.
std::optional<AddrPort> ParseAddrPort(std::string_view text);
// host and port of "host:port" or "[host]:port"; nullopt when it does not split.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text);

}  // namespace webfilter
