/*
 * Applies the address rules and text form of the enforce package to single addresses, socket ends
 * and networks, a network being kept as its masked address.
 */
#include "internal/ids/address.h"

#include <algorithm>

#include "internal/enforce/ids_plan.h"

namespace ids {
namespace {

using enforce::uint128;

uint128 maskOf(bool v4, int bits) {
  const int width = v4 ? 32 : 128;
  bits = std::clamp(bits, 0, width);
  // Zero bits in IPv6 would need a shift by 128, the type's full width.
  if (bits == 0) return 0;
  // For an IPv4 /24, 1 << 8 less one is 255, the host bits that the complement clears.
  return enforce::familyMax(v4) & ~((uint128{1} << (width - bits)) - 1);
}

}  // namespace

std::optional<IPAddress> usable(std::string_view text) { return enforce::UsableIDSAddress(text); }

std::string canonical(const IPAddress& address) { return enforce::addressText(address); }

std::string AddrPort::AddrText() const { return Zone.empty() ? canonical(Addr) : canonical(Addr) + "%" + Zone; }

std::string AddrPort::Text() const {
  const std::string port = ":" + std::to_string(Port);
  return Addr.v4 ? AddrText() + port : "[" + AddrText() + "]" + port;
}

Prefix Prefix::Of(const IPAddress& address, int bits) {
  bits = std::clamp(bits, 0, address.v4 ? 32 : 128);
  return Prefix{.Addr = {.v4 = address.v4, .value = address.value & maskOf(address.v4, bits)}, .Bits = bits};
}

// Addr must already be masked, as Of leaves it; with host bits set it would match no address.
bool Prefix::Contains(const IPAddress& address) const {
  return address.v4 == Addr.v4 && (address.value & maskOf(Addr.v4, Bits)) == Addr.value;
}

std::string Prefix::Text() const { return canonical(Addr) + "/" + std::to_string(Bits); }

}  // namespace ids
