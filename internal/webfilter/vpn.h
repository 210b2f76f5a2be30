// Whether a VPN client or a corporate network has put DNS servers of its own
// in place, in which case the web filter leaves the system DNS alone. The
// result is a short Spanish description, or "" when there is none.
// Detection exists for "darwin" (scutil --dns) and "windows" (NRPT rules and
// VPN adapters through PowerShell); every other platform yields "" without
// running anything. Stateless; any task may call it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/webfilter/dns_settings.h"

namespace webfilter {

// A failing command comes back as the error, with no text.
base::Result<std::string> DetectVPN(const base::Context& ctx, std::string_view platform, const CommandFunc& run);

std::string ParseScutilVPN(std::string_view text);
// "respuesta de VPN ilegible: %w" when the reply is not the expected object.
base::Result<std::string> ParseWindowsVPN(std::string_view reply);

// ---- package-private, shown for the tests ----

// A list of texts that PowerShell may also have written as one text.
struct names {
  std::vector<std::string> items;
  friend bool operator==(const names&, const names&) = default;
};

// One "resolver #" block of scutil --dns.
struct resolver {
  std::string domain;
  std::string iface;
  int servers = 0;
  bool supplemental = false;
  bool scoped = false;
};

// The text after the first ":", trimmed; "" without one.
std::string value(std::string_view line);
bool localDomain(std::string_view domain);
// True for utun3, ipsec0, ppp0, tun2, tap1, gpd0: the whole name must match.
bool vpnInterface(std::string_view name);

extern const std::string_view kWindowsVPNScript;

}  // namespace webfilter

namespace base::json {

// A single text becomes a one-element list (an empty text or null leaves the
// list as it was); anything else is read as a list of texts.
template <>
struct Codec<webfilter::names> {
  static bool IsEmpty(const webfilter::names& v) { return v.items.empty(); }
  static void Encode(Writer& w, const webfilter::names& v) { Codec<std::vector<std::string>>::Encode(w, v.items); }
  static Status Decode(const Value& v, webfilter::names& out, DecodeState& st) {
    std::string single;
    if (Codec<std::string>::Decode(v, single, st)) {
      if (!single.empty()) out.items = {std::move(single)};
      return {};
    }
    return Codec<std::vector<std::string>>::Decode(v, out.items, st);
  }
};

}  // namespace base::json
