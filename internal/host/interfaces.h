// The network interfaces as the system lists them, read through a layer of
// our own so that the selection of addresses can be tested with any input.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace host {

struct InterfaceAddress {
  std::string IP;  // 4 or 16 raw bytes
  bool HasMask = false;
  int PrefixLength = 0;  // leading one bits of the mask; 0 without one
};

struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::string HardwareAddr;  // raw bytes; empty when the interface has none
  std::vector<InterfaceAddress> Addresses;
};

// The interfaces in the system's order (by index), each with its addresses.
base::Result<std::vector<Interface>> listInterfaces();

}  // namespace host
