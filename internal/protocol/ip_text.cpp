/*
 * Finds an address's family by letting inet_pton parse the text, IPv4 first.
 */
#include "internal/protocol/ip_text.h"

#include <arpa/inet.h>

#include <string>

namespace protocol {

int AddressFamilyOf(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return 0;
  // inet_pton needs a terminating NUL, which a string_view may lack.
  std::string address(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) return AF_INET;
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return AF_INET6;
  return 0;
}

}  // namespace protocol
