// Address texts as the packet filters and inet_pton take them.
#pragma once

#include <string_view>

namespace protocol {

// AF_INET or AF_INET6 when the whole text is an IPv4 dotted-decimal or IPv6
// address (no zone), else 0. A text with a NUL byte is never an address:
// inet_pton would stop there and accept whatever came before.
int AddressFamilyOf(std::string_view text);

}  // namespace protocol
