// Any bytes into the text parsers of the DNS settings and the VPN detection
// (resolv.conf, networksetup, scutil, PowerShell JSON). Every address they
// return is canonical, and a resolv.conf rendered from the input is read back
// with 127.0.0.1 first.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/netaddr.h"
#include "internal/webfilter/vpn.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void canonical(const std::vector<std::string>& addresses) {
  for (const std::string& text : addresses) {
    auto ip = webfilter::ParseIP(text);
    check(ip.has_value() && ip->String() == text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::vector<std::string> servers = webfilter::nameservers(input);
  canonical(servers);
  const std::string rendered = webfilter::RenderResolvConf(input, servers);
  const std::vector<std::string> back = webfilter::nameservers(rendered);
  check(!back.empty() && back.front() == "127.0.0.1");
  check(rendered.ends_with("options timeout:1 attempts:2\n"));

  for (const std::string& name : webfilter::ParseDarwinServiceOrder(input)) check(!name.empty());
  canonical(webfilter::ParseDarwinServers(input));
  canonical(webfilter::ParseScutilDNS(input));
  webfilter::ParseScutilVPN(input);

  if (auto snapshot = webfilter::ParseWindows(input)) {
    for (const auto& iface : snapshot->Windows) {
      check(iface.Index >= 1);
      canonical(iface.IPv4);
      canonical(iface.IPv6);
    }
    check(webfilter::InstallPlan(*snapshot).has_value());
    check(webfilter::RestorePlan(*snapshot).has_value());
    for (const std::string& upstream : webfilter::Upstreams(*snapshot)) {
      check(webfilter::ParseAddrPort(upstream).has_value());
    }
  }
  (void)webfilter::ParseWindowsVPN(input);
  return 0;
}
