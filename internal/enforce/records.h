// Records of what the agent changed on the system, kept in its state file so
// that every change can be undone after a restart. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"

namespace enforce {

// A console address kept reachable while the computer is isolated. Its keys
// are the field names, capitalised.
struct Endpoint {
  std::string IP;
  int64_t Port = 0;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("IP", &Endpoint::IP), field("Port", &Endpoint::Port));
  }
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The saved state of one Windows firewall profile.
struct FirewallProfile {
  std::string Name;      // "Domain", "Private" or "Public"
  bool Enabled = false;
  std::string Inbound;   // "Allow", "Block" or "NotConfigured"
  std::string Outbound;  // likewise

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("name", &FirewallProfile::Name), field("enabled", &FirewallProfile::Enabled),
                  field("inbound", &FirewallProfile::Inbound), field("outbound", &FirewallProfile::Outbound));
  }
  friend bool operator==(const FirewallProfile&, const FirewallProfile&) = default;
};

// The five Application Firewall settings of macOS.
struct MacFirewall {
  bool Enabled = false;      // --setglobalstate
  bool SignedBuilt = false;  // --setallowsigned
  bool SignedApps = false;   // --setallowsignedapp
  bool BlockAll = false;     // --setblockall
  bool Stealth = false;      // --setstealthmode

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("enabled", &MacFirewall::Enabled), field("signedBuiltIn", &MacFirewall::SignedBuilt),
                  field("signedDownloaded", &MacFirewall::SignedApps), field("blockAll", &MacFirewall::BlockAll),
                  field("stealth", &MacFirewall::Stealth));
  }
  friend bool operator==(const MacFirewall&, const MacFirewall&) = default;
};

// A snapshot of one computer's system firewall; Platform decides how it is restored.
struct SystemFirewall {
  std::string Platform;
  std::optional<MacFirewall> Mac;
  base::Slice<FirewallProfile> Windows;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("platform", &SystemFirewall::Platform), field("mac", &SystemFirewall::Mac, kOmitEmpty),
                  field("windows", &SystemFirewall::Windows, kOmitEmpty));
  }
  friend bool operator==(const SystemFirewall&, const SystemFirewall&) = default;
};

// One program's Application Firewall entry before the agent first changed it.
struct AppFirewallSnapshot {
  std::string App;
  bool Present = false;
  bool Blocked = false;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("app", &AppFirewallSnapshot::App), field("present", &AppFirewallSnapshot::Present),
                  field("blocked", &AppFirewallSnapshot::Blocked));
  }
  friend bool operator==(const AppFirewallSnapshot&, const AppFirewallSnapshot&) = default;
};

// One timed address block of the IDS.
struct IDSLease {
  std::string IP;  // canonical text form
  base::Time Until;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("ip", &IDSLease::IP), field("until", &IDSLease::Until));
  }
  friend bool operator==(const IDSLease&, const IDSLease&) = default;
};

}  // namespace enforce
