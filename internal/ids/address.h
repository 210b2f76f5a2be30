// Addresses as the intrusion detection counts them: which ones may be
// counted at all, socket ends with their ports, and network prefixes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/enforce/address.h"

namespace ids {

using enforce::IPAddress;

// The address when it may be counted: an IP address without zone
// (IPv4-mapped ones as IPv4) that is global unicast, not loopback and not
// unspecified. The IDS block plans test addresses the same way.
std::optional<IPAddress> usable(std::string_view text);

// Dotted IPv4, or compressed lower-case IPv6.
std::string canonical(const IPAddress& address);

// One end of a socket.
struct AddrPort {
  IPAddress Addr;
  std::string Zone;  // IPv6 zone, such as "eth0"; empty when none
  int Port = 0;

  // The address with "%zone" when there is one.
  std::string AddrText() const;
  // "192.0.2.1:22" or "[2001:db8::1]:22".
  std::string Text() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// A network: the address masked to Bits leading bits.
struct Prefix {
  IPAddress Addr;
  int Bits = 0;

  // The network of an interface address with its prefix length.
  static Prefix Of(const IPAddress& address, int bits);
  bool Contains(const IPAddress& address) const;
  std::string Text() const;  // "10.0.0.0/8"
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

}  // namespace ids
