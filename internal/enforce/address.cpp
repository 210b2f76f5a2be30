/*
 * Converts between address text and the numeric IPAddress form, so that ranges can be compared and
 * counted as plain integers. Parsing yields a host-order number, and formatting splits such a
 * number back into octets or 16-bit words. The functions share no state.
 */
#include "internal/enforce/address.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "internal/protocol/ip_text.h"

namespace enforce {

std::optional<IPAddress> parseAddress(std::string_view text) {
  const int family = protocol::AddressFamilyOf(text);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (family == AF_INET) {
    in_addr a{};
    ::inet_pton(AF_INET, copy.c_str(), &a);
    return IPAddress{.v4 = true, .value = ntohl(a.s_addr)};
  }
  if (family != AF_INET6) return std::nullopt;
  in6_addr a{};
  ::inet_pton(AF_INET6, copy.c_str(), &a);
  uint128 value = 0;
  for (uint8_t byte : a.s6_addr) value = (value << 8) | byte;
  if (IN6_IS_ADDR_V4MAPPED(&a)) return IPAddress{.v4 = true, .value = value & 0xffffffffu};
  return IPAddress{.v4 = false, .value = value};
}

std::string addressText(const IPAddress& address) {
  if (address.v4) {
    const auto v = static_cast<uint32_t>(address.value);
    return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
  }
  uint16_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = static_cast<uint16_t>(address.value >> (16 * (7 - i)));
  // The first longest run of two or more zero words is written as "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  const bool mapped = address.value >> 32 == 0xffff;
  const int hex_words = mapped ? 6 : 8;
  std::string text;
  for (int i = 0; i < hex_words; ++i) {
    if (i == best) {
      text += "::";
      // The loop's own increment then lands on the first word after the run.
      i += best_len - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    text += fmt::format("{:x}", words[i]);
  }
  if (mapped) {
    if (text.back() != ':') text += ':';
    text += addressText(IPAddress{.v4 = true, .value = address.value & 0xffffffffu});
  }
  return text;
}

uint128 familyMax(bool v4) { return v4 ? uint128{0xffffffffu} : ~uint128{0}; }

}  // namespace enforce
