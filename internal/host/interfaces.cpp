/*
 * Gathers the flat list from getifaddrs into one record per interface. The system repeats an
 * interface's name for each address it has, so entries are joined by name: the first one creates
 * the record and sets its flags, and later ones add a hardware address or an IP address.
 */
#include "internal/host/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <memory>

#include "internal/base/errno_error.h"

namespace host {
namespace {

std::string rawIP(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
}

// The leading one bits of a netmask.
int prefixLength(const sockaddr* mask) {
  if (mask == nullptr || (mask->sa_family != AF_INET && mask->sa_family != AF_INET6)) return 0;
  int bits = 0;
  for (unsigned char byte : rawIP(mask)) bits += std::popcount(byte);
  return bits;
}

}  // namespace

// Linux gives hardware addresses as AF_PACKET entries, one per interface and
// ahead of the IP entries, in index order.
base::Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::Fail(base::ErrnoError("listar las interfaces de red", errno));
  // Frees the system's list on return; the strings below are copies, so nothing returned points
  // into it.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<Interface> interfaces;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // The search is repeated for each entry because an insertion can move the vector and
    // invalidate earlier iterators.
    auto found = std::find_if(interfaces.begin(), interfaces.end(),
                              [&](const Interface& i) { return i.Name == entry->ifa_name; });
    if (found == interfaces.end()) {
      found = interfaces.insert(interfaces.end(), Interface{.Name = entry->ifa_name});
      found->Up = (entry->ifa_flags & IFF_UP) != 0;
      found->Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    const sockaddr* address = entry->ifa_addr;
    // An interface without an address stays in the result, with its name and flags only.
    if (address == nullptr) continue;
    if (address->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
      // sll_halen can be larger than the sll_addr array, as with InfiniBand's 20-byte addresses,
      // so the copy is capped at the array's size.
      size_t length = std::min<size_t>(link->sll_halen, sizeof link->sll_addr);
      found->HardwareAddr.assign(reinterpret_cast<const char*>(link->sll_addr), length);
    } else if (address->sa_family == AF_INET || address->sa_family == AF_INET6) {
      found->Addresses.push_back({.IP = rawIP(address),
                                  .HasMask = entry->ifa_netmask != nullptr,
                                  .PrefixLength = prefixLength(entry->ifa_netmask)});
    }
  }
  return interfaces;
}

}  // namespace host
