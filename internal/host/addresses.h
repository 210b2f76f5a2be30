// The computer's own network addresses for the check-in.
#pragma once

#include <string>
#include <vector>

#include "internal/host/interfaces.h"

namespace host {

struct HostAddresses {
  std::vector<std::string> IPs;   // text form of each routable address
  std::vector<std::string> MACs;  // "aa:bb:cc:dd:ee:ff"
};

// The addresses of the interfaces that are up and not loopback; both lists
// are empty when the interfaces cannot be listed.
HostAddresses Addresses();

// The selection behind Addresses: 6-byte hardware addresses, and addresses
// that carry a mask and are not link-local (169.254.0.0/16, fe80::/10).
HostAddresses addressesOf(const std::vector<Interface>& interfaces);

}  // namespace host
