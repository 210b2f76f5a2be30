// The computer's DNS settings as read before the web filter redirects them,
// kept in the agent's state file so that they can be put back after a
// restart, a crash or the clean-up. Keys are snake_case; every address is in
// canonical text form. A snapshot is read once and never changed afterwards.
//
// Files are put back byte for byte: a saved file text that is not UTF-8,
// which a JSON text cannot carry, is written twice, as text (invalid bytes
// replaced, for readers that know no better) and exactly in base64 under the
// same key followed by "_base64", which wins when read back. Snapshots of
// UTF-8 files are written as they always were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/slice.h"
#include "internal/base/time.h"

namespace webfilter {

struct LinuxDNS {
  // /etc/resolv.conf names the systemd-resolved stub 127.0.0.53.
  bool Resolved = false;
  // The whole original content of /etc/resolv.conf.
  std::string ResolvConf;
  // Target of /etc/resolv.conf when it is a symbolic link.
  std::string Symlink;
  // The real DNS servers (systemd-resolved's own list when Resolved).
  base::Slice<std::string> Upstreams;
  // Content the agent's own drop-in file already had; absent when there was
  // no such file, "" when it was empty.
  std::optional<std::string> DropIn;

  friend bool operator==(const LinuxDNS&, const LinuxDNS&) = default;
};

// One adapter that was up; the same keys are what the Windows reading script prints.
struct WindowsInterface {
  int64_t Index = 0;  // only 1 or more is kept
  std::string Alias;
  bool DHCPv4 = false;  // IPv4 servers come from DHCP, none set by hand
  bool DHCPv6 = false;
  base::Slice<std::string> IPv4;
  base::Slice<std::string> IPv6;

  friend bool operator==(const WindowsInterface&, const WindowsInterface&) = default;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("index", &WindowsInterface::Index), field("alias", &WindowsInterface::Alias),
                  field("dhcp_v4", &WindowsInterface::DHCPv4), field("dhcp_v6", &WindowsInterface::DHCPv6),
                  field("ipv4", &WindowsInterface::IPv4), field("ipv6", &WindowsInterface::IPv6));
  }
};

// One enabled macOS network service that has a device.
struct DarwinService {
  std::string Name;                    // as networksetup prints it
  base::Slice<std::string> Manual;     // set by hand; empty when from DHCP
  base::Slice<std::string> Effective;  // the system's first resolver, same for every service

  friend bool operator==(const DarwinService&, const DarwinService&) = default;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("name", &DarwinService::Name), field("manual", &DarwinService::Manual),
                  field("effective", &DarwinService::Effective));
  }
};

struct Snapshot {
  std::string Platform;  // "darwin", "linux" or "windows"
  base::Time TakenAt;    // UTC, set by the reader
  std::optional<LinuxDNS> Linux;
  std::vector<WindowsInterface> Windows;
  std::vector<DarwinService> Darwin;  // in service order

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("platform", &Snapshot::Platform), field("taken_at", &Snapshot::TakenAt),
                  field("linux", &Snapshot::Linux, kOmitEmpty), field("windows", &Snapshot::Windows, kOmitEmpty),
                  field("darwin", &Snapshot::Darwin, kOmitEmpty));
  }
};

}  // namespace webfilter

// LinuxDNS as told above: "resolved", "resolv_conf", "resolv_conf_base64",
// "symlink", "symlink_base64", "upstreams", "drop_in", "drop_in_base64", the
// optional ones left out when empty.
template <>
struct base::json::Codec<webfilter::LinuxDNS> {
  static bool IsEmpty(const webfilter::LinuxDNS&) { return false; }
  static void Encode(Writer& w, const webfilter::LinuxDNS& v);
  static Status Decode(const Value& v, webfilter::LinuxDNS& out, DecodeState& st);
};
