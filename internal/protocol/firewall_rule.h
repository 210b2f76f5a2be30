// One port or application rule of a firewall policy.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/json.h"

namespace protocol {

// A rule without App is a port rule; a rule with App is a per-application rule.
struct FirewallRule {
  std::string App;
  base::Slice<int64_t> Ports;
  std::string Remote;
  std::string User;
  std::string Direction;
  std::string Action;
  std::string Protocol;
  int64_t Port = 0;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("app", &FirewallRule::App, kOmitEmpty), field("ports", &FirewallRule::Ports, kOmitEmpty),
                  field("remote", &FirewallRule::Remote, kOmitEmpty), field("user", &FirewallRule::User, kOmitEmpty),
                  field("direction", &FirewallRule::Direction), field("action", &FirewallRule::Action),
                  field("protocol", &FirewallRule::Protocol), field("port", &FirewallRule::Port));
  }
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

}  // namespace protocol
