/*
 * Tests the address selection twice: with invented interfaces that hit each rule, and on the
 * running machine against the JSON output of the ip tool. The second test applies the same rules
 * to that output on its own and expects equal lists.
 */
#include "internal/host/addresses.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Tries IPv4 first, then IPv6, and returns the 4 or 16 network-order bytes that addressesOf
// expects. Text that is neither fails the test.
std::string raw(const char* text) {
  char bytes[16];
  if (::inet_pton(AF_INET, text, bytes) == 1) return std::string(bytes, 4);
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes), 1) << text;
  return std::string(bytes, 16);
}

InterfaceAddress masked(const char* text) { return {.IP = raw(text), .HasMask = true}; }

// The explicit length is needed because of the zero bytes: without it the string would end after
// "\x02\xfc".
const std::string kMAC("\x02\xfc\x00\x00\x0a\xff", 6);

TEST(AddressesOf, SelectsRoutableAddressesOfUpInterfaces) {
  std::vector<Interface> interfaces = {
      {.Name = "lo0", .Up = true, .Loopback = true, .HardwareAddr = kMAC, .Addresses = {masked("127.0.0.1")}},
      {.Name = "en0",
       .Up = true,
       .HardwareAddr = kMAC,
       .Addresses = {masked("192.0.2.2"),
                     masked("169.254.3.4"),
                     masked("fe80::1"),
                     masked("febf::1"),
                     masked("2001:db8:0:0:0:0:0:1"),
                     {.IP = raw("198.51.100.1"), .HasMask = false}}},
      // Only a link-local address: the hardware address counts, no address does.
      {.Name = "en1",
       .Up = true,
       .HardwareAddr = std::string("\x00\x11\x22\x33\x44\x55", 6),
       .Addresses = {masked("fe80::aede:48ff:fe00:1122")}},
      {.Name = "en2", .Up = false, .HardwareAddr = kMAC, .Addresses = {masked("192.0.2.9")}},
      {.Name = "fw0", .Up = true, .HardwareAddr = std::string(8, '\x01'), .Addresses = {masked("fec0::1")}},
      {.Name = "utun0", .Up = true, .Addresses = {masked("10.8.0.2")}},
  };
  HostAddresses got = addressesOf(interfaces);
  EXPECT_THAT(got.IPs, ElementsAre("192.0.2.2", "2001:db8::1", "fec0::1", "10.8.0.2"));
  // en0 and en1 remain: fw0 has an 8-byte hardware address and utun0 has none.
  EXPECT_THAT(got.MACs, ElementsAre("02:fc:00:00:0a:ff", "00:11:22:33:44:55"));
  EXPECT_THAT(addressesOf({}).IPs, IsEmpty());
}

bool linkLocal(const std::string& family, const std::string& ip) {
  // The text prefix is enough here because ip prints IPv4 in plain dotted form; IPv6 needs the bit
  // test.
  if (family == "inet") return ip.starts_with("169.254.");
  std::string bytes = raw(ip.c_str());
  return static_cast<unsigned char>(bytes[0]) == 0xfe && (static_cast<unsigned char>(bytes[1]) & 0xc0) == 0x80;
}

TEST(Addresses, AgreesWithIpAddr) {
  VANTOR_REQUIRE_TOOL("ip");
  auto ip = base::testing::RunTool({"ip", "-j", "addr"});
  ASSERT_THAT(ip.status, base::testing::IsOk()) << ip.err;
  auto document = base::json::Parse(ip.out);
  ASSERT_TRUE(document);
  HostAddresses want;
  for (const base::json::Value& link : document->array()) {
    auto hasFlag = [&](std::string_view flag) {
      const auto& flags = link.find("flags")->array();
      return std::any_of(flags.begin(), flags.end(), [&](const auto& f) { return f.text() == flag; });
    };
    if (!hasFlag("UP") || hasFlag("LOOPBACK")) continue;
    // Six bytes as two hex digits each plus five colons make 17 characters, so longer hardware
    // addresses are left out as in addressesOf.
    if (const auto* mac = link.find("address"); mac != nullptr && mac->text().size() == 17) {
      want.MACs.push_back(mac->text());
    }
    for (const base::json::Value& address : link.find("addr_info")->array()) {
      const std::string& family = address.find("family")->text();
      const std::string& local = address.find("local")->text();
      if (!linkLocal(family, local)) want.IPs.push_back(local);
    }
  }
  HostAddresses got = Addresses();
  // Compares order as well as content, so both sources must list interfaces and their addresses
  // alike.
  EXPECT_EQ(got.IPs, want.IPs);
  EXPECT_EQ(got.MACs, want.MACs);
}

}  // namespace
}  // namespace host
