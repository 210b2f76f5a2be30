// IP addresses as numbers, for the address ranges of the isolation rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace enforce {

// A GCC and Clang extension; the address arithmetic needs all 128 bits.
__extension__ typedef unsigned __int128 uint128;

struct IPAddress {
  bool v4 = true;
  uint128 value = 0;  // IPv4 in the low 32 bits
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};

// A plain IPv4 or IPv6 address (no zone, no prefix); IPv4-mapped IPv6
// addresses come back as IPv4.
std::optional<IPAddress> parseAddress(std::string_view text);

// The standard text: dotted decimal, or the shortest lower-case IPv6 form
// with "::" compression (IPv4-mapped ones end in dotted decimal).
std::string addressText(const IPAddress& address);

// The highest address of the family.
uint128 familyMax(bool v4);

}  // namespace enforce
