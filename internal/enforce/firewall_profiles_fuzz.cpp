// Fuzz target: any bytes as the PowerShell firewall-profile answer. Every
// profile read back must have a known name and a known action.
#include <cstdint>
#include <string_view>

#include "internal/enforce/isolate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto profiles = enforce::ParseFirewallProfiles(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profiles) return 0;
  for (const enforce::FirewallProfile& p : *profiles) {
    if (p.Name != "Domain" && p.Name != "Private" && p.Name != "Public") __builtin_trap();
    for (const std::string& action : {p.Inbound, p.Outbound}) {
      if (action != "Allow" && action != "Block" && action != "NotConfigured") __builtin_trap();
    }
  }
  return 0;
}
