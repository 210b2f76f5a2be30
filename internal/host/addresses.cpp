/*
 * Picks the addresses worth reporting from the list of network interfaces and turns their raw
 * bytes into text. Addresses fetches the list and addressesOf makes the choice, so the choice can
 * be tested with made-up interfaces.
 */
#include "internal/host/addresses.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "fmt/core.h"

namespace host {
namespace {

std::string macText(const std::string& raw) {
  std::string text;
  for (unsigned char byte : raw) {
    if (!text.empty()) text += ':';
    text += fmt::format("{:02x}", byte);
  }
  return text;
}

// Reads the first two bytes unchecked, so callers must test the length first.
bool isLinkLocalUnicast(const std::string& ip) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(ip[i]); };
  if (ip.size() == 4) return byte(0) == 169 && byte(1) == 254;
  // The mask keeps the top two bits: 0xbf gives 0x80, so febf:: matches, while 0xc0 stays 0xc0 and
  // fec0:: does not.
  return byte(0) == 0xfe && (byte(1) & 0xc0) == 0x80;
}

std::string ipText(const std::string& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  int family = ip.size() == 4 ? AF_INET : AF_INET6;
  return ::inet_ntop(family, ip.data(), text, sizeof text) != nullptr ? text : "";
}

}  // namespace

HostAddresses Addresses() {
  auto interfaces = listInterfaces();
  if (!interfaces) return {};
  return addressesOf(*interfaces);
}

HostAddresses addressesOf(const std::vector<Interface>& interfaces) {
  HostAddresses out;
  for (const Interface& interface : interfaces) {
    if (!interface.Up || interface.Loopback) continue;
    // Taken before the addresses are looked at, so an interface without a usable IP still gives
    // its MAC.
    if (interface.HardwareAddr.size() == 6) out.MACs.push_back(macText(interface.HardwareAddr));
    for (const InterfaceAddress& address : interface.Addresses) {
      if (address.IP.size() != 4 && address.IP.size() != 16) continue;
      if (!address.HasMask || isLinkLocalUnicast(address.IP)) continue;
      out.IPs.push_back(ipText(address.IP));
    }
  }
  return out;
}

}  // namespace host
