// The policy an administrator sets on the computer without a console; on an
// enrolled computer the same record holds the shield overrides. No key is
// ever left out.
#pragma once

#include <string>

#include "internal/base/json.h"
#include "internal/base/error.h"
#include "internal/protocol/firewall_rule.h"
#include "internal/protocol/policy.h"

namespace protocol {

struct LocalOnAccess {
  std::string Mode;
  static constexpr auto json_fields() { return base::json::fields(base::json::field("mode", &LocalOnAccess::Mode)); }
  friend bool operator==(const LocalOnAccess&, const LocalOnAccess&) = default;
};

struct LocalWeb {
  std::string Mode;
  base::Slice<std::string> Categories;
  base::Slice<std::string> BlockedDomains;
  base::Slice<std::string> AllowedDomains;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("mode", &LocalWeb::Mode), field("categories", &LocalWeb::Categories),
                              field("blockedDomains", &LocalWeb::BlockedDomains),
                              field("allowedDomains", &LocalWeb::AllowedDomains));
  }
  friend bool operator==(const LocalWeb&, const LocalWeb&) = default;
};

struct LocalFirewall {
  base::Slice<FirewallRule> Rules;
  bool System = false;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("rules", &LocalFirewall::Rules), field("system", &LocalFirewall::System));
  }
  friend bool operator==(const LocalFirewall&, const LocalFirewall&) = default;
};

struct LocalDevices {
  std::string USBStorage;
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field("usbStorage", &LocalDevices::USBStorage));
  }
  friend bool operator==(const LocalDevices&, const LocalDevices&) = default;
};

struct LocalRansomware {
  bool Enabled = false;
  base::Slice<std::string> Dirs;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("enabled", &LocalRansomware::Enabled), field("dirs", &LocalRansomware::Dirs));
  }
  friend bool operator==(const LocalRansomware&, const LocalRansomware&) = default;
};

struct LocalIDS {
  bool Enabled = false;
  std::string Mode;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("enabled", &LocalIDS::Enabled), field("mode", &LocalIDS::Mode));
  }
  friend bool operator==(const LocalIDS&, const LocalIDS&) = default;
};

struct LocalPolicy {
  LocalOnAccess OnAccess;
  LocalWeb Web;
  LocalFirewall Firewall;
  LocalDevices Devices;
  LocalRansomware Ransomware;
  LocalIDS IDS;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field("onAccess", &LocalPolicy::OnAccess), field("web", &LocalPolicy::Web),
                              field("firewall", &LocalPolicy::Firewall), field("devices", &LocalPolicy::Devices),
                              field("ransomware", &LocalPolicy::Ransomware), field("ids", &LocalPolicy::IDS));
  }
  friend bool operator==(const LocalPolicy&, const LocalPolicy&) = default;

  // Checks the policy and normalises it in place; the first failure is returned.
  base::Status Validate();
  // The console-equivalent document of this local policy.
  PolicyDocument Document(std::string_view platform) const;
  // Lays the local shield settings over an enrolled computer's console document.
  void Shields(PolicyDocument& document, std::string_view platform) const;
};

// The preset profile offered as "personal-default".
LocalPolicy PersonalDefault();
// The one default decoy folder of a platform.
base::Slice<std::string> DefaultCanaryDirs(std::string_view platform);

}  // namespace protocol
