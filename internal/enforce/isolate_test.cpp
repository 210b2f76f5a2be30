/*
 * Pins the exact text of the isolation and lifting plans, the address ranges behind the windows
 * rules, and the reading of firewall profiles. Plans are rendered to text, one line per step with
 * bracketed arguments and its input behind "| ", and compared whole, so a changed order fails as
 * surely as a changed argument. The range code is checked twice: against hand-written edge cases
 * and against a Python implementation fed the same random addresses. No firewall command is run
 * here.
 */
#include "internal/enforce/isolate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using testing::PlanText;

using testing::Text;

const std::vector<Endpoint> kEndpoints = {{.IP = "192.0.2.10", .Port = 443},
                                          {.IP = "2001:db8::a", .Port = 8443},
                                          {.IP = "::ffff:192.0.2.11", .Port = 443}};

// The block line must stay the only rule without quick and come first; the endpoint rules follow
// in list order.
TEST(IsolatePlanTest, Darwin) {
  EXPECT_EQ(Text(IsolatePlan("darwin", kEndpoints)),
            "pfctl [-a] [com.apple/vantor.isolate] [-f] [-]\n"
            "| block drop all\n"
            "| pass quick on lo0 all\n"
            "| pass quick proto udp from any port 68 to any port 67 keep state\n"
            "| pass quick proto udp from any port 67 to any port 68\n"
            "| pass quick inet6 proto udp from any port 546 to any port 547 keep state\n"
            "| pass quick inet6 proto udp from any port 547 to any port 546\n"
            "| pass quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol, routeradv }\n"
            "| pass out quick proto tcp to 192.0.2.10 port 443 keep state\n"
            "| pass out quick proto tcp to 2001:db8::a port 8443 keep state\n"
            "| pass out quick proto tcp to 192.0.2.11 port 443 keep state\n");
}

// The delete step carries the best effort mark and the load does not, so a failed load is not
// treated as optional. Each endpoint appears twice: by source with an established state on input,
// by destination on output.
TEST(IsolatePlanTest, Linux) {
  EXPECT_EQ(Text(IsolatePlan("linux", kEndpoints)),
            "nft [delete] [table] [inet] [vantor_isolate] (best effort)\n"
            "nft [-f] [-]\n"
            "| table inet vantor_isolate {\n"
            "|   chain input {\n"
            "|     type filter hook input priority -100; policy drop;\n"
            "|     iif lo accept\n"
            "|     ip saddr 192.0.2.10 tcp sport 443 ct state established accept\n"
            "|     ip6 saddr 2001:db8::a tcp sport 8443 ct state established accept\n"
            "|     ip saddr 192.0.2.11 tcp sport 443 ct state established accept\n"
            "|     udp sport 67 udp dport 68 accept\n"
            "|     udp sport 547 udp dport 546 accept\n"
            "|     icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-router-solicit } accept\n"
            "|   }\n"
            "|   chain output {\n"
            "|     type filter hook output priority -100; policy drop;\n"
            "|     oif lo accept\n"
            "|     ip daddr 192.0.2.10 tcp dport 443 accept\n"
            "|     ip6 daddr 2001:db8::a tcp dport 8443 accept\n"
            "|     ip daddr 192.0.2.11 tcp dport 443 accept\n"
            "|     udp sport 68 udp dport 67 accept\n"
            "|     udp sport 546 udp dport 547 accept\n"
            "|     icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-advert, nd-router-solicit } accept\n"
            "|   }\n"
            "|   chain forward {\n"
            "|     type filter hook forward priority -100; policy drop;\n"
            "|   }\n"
            "| }\n");
}

TEST(IsolatePlanTest, Windows) {
  // The two adjacent IPv4 endpoints leave one hole: the first range stops at .9 and the next
  // starts at .12. In IPv6, 2001:db8::a is cut out between ::9 and ::b.
  const std::string ranges =
      "remoteip=0.0.0.0-192.0.2.9,192.0.2.12-255.255.255.255,::-2001:db8::9,2001:db8::b-"
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  const std::string add = "netsh [advfirewall] [firewall] [add] [rule] ";
  std::string want =
      "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Isolate] (best effort)\n" + add +
      "[name=Sentrovane Isolate] [dir=out] [action=allow] [protocol=TCP] [remoteip=192.0.2.10] [remoteport=443]\n" +
      add +
      "[name=Sentrovane Isolate] [dir=out] [action=allow] [protocol=TCP] [remoteip=2001:db8::a] [remoteport=8443]\n" +
      add +
      "[name=Sentrovane Isolate] [dir=out] [action=allow] [protocol=TCP] [remoteip=192.0.2.11] [remoteport=443]\n" +
      "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Isolate Block] (best effort)\n";
  // The loops repeat the builder's order: for each direction the three whole-protocol blocks, then
  // UDP with the DHCP client ports left out.
  for (std::string dir : {"in", "out"}) {
    for (std::string proto : {"TCP", "ICMPv4", "ICMPv6"}) {
      want += add + "[name=Sentrovane Isolate Block] [dir=" + dir + "] [action=block] [protocol=" + proto + "] [" +
              ranges + "]\n";
    }
    want += add + "[name=Sentrovane Isolate Block] [dir=" + dir +
            "] [action=block] [protocol=UDP] [localport=1-67,69-545,547-65535] [" + ranges + "]\n";
  }
  // Here the port pair is the outer loop and the direction the inner one, the reverse of the
  // nesting above. These rules name no remote address, since the DHCP server is not known in
  // advance.
  for (std::string ports : {"[localport=68] [remoteport=67]", "[localport=546] [remoteport=547]"}) {
    for (std::string dir : {"in", "out"}) {
      want += add + "[name=Sentrovane Isolate] [dir=" + dir + "] [action=allow] [protocol=UDP] " + ports + "\n";
    }
  }
  // The default policy and the switch-on must be the last two steps, after the allow rules exist.
  want += "netsh [advfirewall] [set] [allprofiles] [firewallpolicy] [blockinbound,blockoutbound]\n";
  want += "netsh [advfirewall] [set] [allprofiles] [state] [on]\n";
  EXPECT_EQ(Text(IsolatePlan("windows", kEndpoints)), want);
}

// An empty list gives the same error on plan9 as on the supported platforms, which fixes the order
// of the checks: endpoints first, platform second.
TEST(IsolatePlanTest, RefusesEndpoints) {
  for (std::string platform : {"darwin", "linux", "windows", "plan9"}) {
    EXPECT_THAT(IsolatePlan(platform, {}),
                IsErrorWith("sin dirección del plano de control: aislar dejaría el equipo sin retorno"));
  }
  // Ports just outside 1 to 65535, then text that is not a plain address: a zone suffix, a host
  // name, a prefix, nothing at all, and a trailing space. The message repeats the input unchanged,
  // so the empty address shows as ":443".
  const std::vector<std::pair<Endpoint, std::string>> bad = {
      {{"192.0.2.1", 0}, "192.0.2.1:0"},         {{"192.0.2.1", 65536}, "192.0.2.1:65536"},
      {{"fe80::1%eth0", 443}, "fe80::1%eth0:443"}, {{"console.example", 443}, "console.example:443"},
      {{"192.0.2.0/24", 443}, "192.0.2.0/24:443"}, {{"", 443}, ":443"},
      {{"1.2.3.4 ", 443}, "1.2.3.4 :443"}};
  // The bad endpoint follows a good one, so the test fails if the builder drops bad entries and
  // goes on with the rest.
  for (const auto& [endpoint, text] : bad) {
    EXPECT_THAT(IsolatePlan("linux", {{"192.0.2.9", 443}, endpoint}),
                IsErrorWith("dirección de control no válida: " + text));
  }
  // With valid endpoints the platform check is reached.
  EXPECT_THAT(IsolatePlan("plan9", kEndpoints), IsErrorWith("plataforma no compatible: plan9"));
}

TEST(EverythingExceptTest, Cases) {
  // The cases cover a repeated address on two ports, which must be cut out once, and both ends of
  // each family, where a range before the first or after the last address must vanish. For ::1 the
  // lower range is the single address ::-::. The last case checks text form as well: one below is
  // 2001:db8:0:0:1::, where the final three zero groups are shortened, while one above ends in 2,
  // leaving two equal runs of zeros, and the first is shortened to give 2001:db8::1:0:0:2.
  const std::vector<std::pair<std::vector<Endpoint>, std::string>> cases = {
      {{{"10.0.0.5", 443}},
       "0.0.0.0-10.0.0.4,10.0.0.6-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{{"10.0.0.5", 443}, {"10.0.0.5", 8443}},
       "0.0.0.0-10.0.0.4,10.0.0.6-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{{"0.0.0.0", 1}, {"255.255.255.255", 2}},
       "0.0.0.1-255.255.255.254,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{{"::1", 443}}, "0.0.0.0-255.255.255.255,::-::,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{{"::", 443}, {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 443}},
       "0.0.0.0-255.255.255.255,::1-ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {{{"::ffff:10.0.0.5", 443}},
       "0.0.0.0-10.0.0.4,10.0.0.6-255.255.255.255,::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {{{"2001:DB8:0:0:1::1", 443}},
       "0.0.0.0-255.255.255.255,::-2001:db8:0:0:1::,2001:db8::1:0:0:2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& [endpoints, want] : cases) {
    auto got = everythingExcept(endpoints);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, want);
  }
  // everythingExcept parses addresses itself and has its own message, distinct from the one
  // IsolatePlan gives. One unreadable address fails the whole call.
  EXPECT_THAT(everythingExcept({{"10.0.0.1", 1}, {"x", 1}}), IsErrorWith("dirección de la consola no válida: x"));
}

// Random address sets against Python's ipaddress module: the complement of
// the addresses, as ranges, must be the same.
TEST(EverythingExceptTest, AgreesWithPythonIpaddress) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  // A fixed seed makes the generator give the same sequence on each run, so a mismatch can be
  // reproduced.
  std::mt19937_64 random(42);
  const std::vector<std::string> v6_prefixes = {"2001:db8::", "::", "fe80::", "2001:db8:0:1::", "::ffff:0:"};
  std::string input;
  std::vector<std::string> ours;
  for (int round = 0; round < 200; ++round) {
    std::vector<Endpoint> endpoints;
    // One to five endpoints per round; the list is never empty.
    for (size_t n = 1 + random() % 5; n > 0; --n) {
      if (random() % 2) {
        // About a quarter of the IPv4 values are 0, 1 or 2, so the bottom edge and collisions with
        // the mapped addresses come up often. Purely random 32-bit values would hardly ever meet.
        const uint32_t v = random() % 4 == 0 ? uint32_t(random() % 3) : uint32_t(random());
        endpoints.push_back({addressText({.v4 = true, .value = v}), 443});
      } else {
        endpoints.push_back({v6_prefixes[random() % v6_prefixes.size()] + fmt::format("{:x}", random() % 4), 443});
      }
    }
    // One line per round, which is how the script tells the rounds apart.
    for (const Endpoint& e : endpoints) input += e.IP + " ";
    input += "\n";
    auto got = everythingExcept(endpoints);
    ASSERT_THAT(got, IsOk());
    ours.push_back(*got);
  }
  // The script moves mapped addresses to the IPv4 list before taking the complement, as
  // everythingExcept must. Its own text function spells out the mapped form, so the result does
  // not hang on how str writes such addresses.
  const std::string oracle = R"(
import ipaddress, sys
def gaps(addrs, first, last):
    out, cur = [], first
    for a in sorted(set(addrs)):
        if a > cur: out.append((cur, a - 1))
        if a == last: return out
        cur = a + 1
    out.append((cur, last))
    return out
def text(v, cls):
    a = cls(v)
    if cls is ipaddress.IPv6Address and a.ipv4_mapped is not None:
        return "::ffff:" + str(a.ipv4_mapped)
    return str(a)
for line in sys.stdin:
    v4, v6 = [], []
    for t in line.split():
        a = ipaddress.ip_address(t)
        if a.version == 6 and a.ipv4_mapped is not None: a = a.ipv4_mapped
        (v4 if a.version == 4 else v6).append(int(a))
    r = ["%s-%s" % (text(l, ipaddress.IPv4Address), text(h, ipaddress.IPv4Address)) for l, h in gaps(v4, 0, 2**32 - 1)]
    r += ["%s-%s" % (text(l, ipaddress.IPv6Address), text(h, ipaddress.IPv6Address)) for l, h in gaps(v6, 0, 2**128 - 1)]
    print(",".join(r))
)";
  // All rounds go through a single Python process.
  base::RunOutput ran = base::testing::RunTool({"/usr/bin/python3", "-c", oracle}, input);
  ASSERT_THAT(ran.status, IsOk()) << ran.err;
  std::string want;
  // print ends each line with a newline, so ours needs one after the last round too.
  for (const std::string& line : ours) want += line + "\n";
  EXPECT_EQ(ran.out, want);
}

TEST(UnisolatePlanTest, Platforms) {
  // A saved profile is passed on purpose: outside windows it must be ignored and the plain flush
  // returned.
  EXPECT_EQ(Text(UnisolatePlan("darwin", {{.Name = "Domain"}})), "pfctl [-a] [com.apple/vantor.isolate] [-F] [all]\n");
  EXPECT_EQ(Text(UnisolatePlan("linux", {})), "nft [delete] [table] [inet] [vantor_isolate]\n");
  const std::string deletions =
      "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Isolate] (best effort)\n"
      "netsh [advfirewall] [firewall] [delete] [rule] [name=Sentrovane Isolate Block] (best effort)\n";
  // Without saved profiles the plan falls back to a fixed policy for all profiles, set before the
  // rules are deleted.
  EXPECT_EQ(Text(UnisolatePlan("windows", {})),
            "netsh [advfirewall] [set] [allprofiles] [firewallpolicy] [blockinbound,allowoutbound]\n" + deletions);
  // Saved profiles replace the fixed policy step altogether, one PowerShell step each in the order
  // given. The second is disabled, which shows that the switched-off state is restored too.
  EXPECT_EQ(Text(UnisolatePlan("windows", {{"Domain", true, "Block", "Allow"}, {"Public", false, "NotConfigured", "Block"}})),
            "powershell [-NoProfile] [-NonInteractive] [-Command] [Set-NetFirewallProfile -Name Domain -Enabled True "
            "-DefaultInboundAction Block -DefaultOutboundAction Allow]\n"
            "powershell [-NoProfile] [-NonInteractive] [-Command] [Set-NetFirewallProfile -Name Public -Enabled False "
            "-DefaultInboundAction NotConfigured -DefaultOutboundAction Block]\n" +
                deletions);
  // The valid first profile does not save the plan: a later unknown name gives an error in place
  // of any steps.
  EXPECT_THAT(UnisolatePlan("windows", {{"Domain", true, "Allow", "Allow"}, {"Work; rm", true, "Allow", "Allow"}}),
              IsErrorWith("perfil del firewall desconocido \"Work; rm\""));
  EXPECT_THAT(UnisolatePlan("plan9", {}), IsErrorWith("plataforma no compatible: plan9"));
}

TEST(ParseFirewallProfilesTest, Cases) {
  // Surrounding blanks and a CRLF must be trimmed before the single object can be recognised. The
  // lowercase "allow" is not an exact match and becomes NotConfigured.
  auto one = ParseFirewallProfiles(" {\"name\":\"Domain\",\"enabled\":true,\"inbound\":\"Block\",\"outbound\":\"allow\"}\r\n");
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(*one, (std::vector<FirewallProfile>{{"Domain", true, "Block", "NotConfigured"}}));

  // Keys match whatever their case, an unknown key is passed over, and an empty action becomes
  // NotConfigured.
  auto many = ParseFirewallProfiles(
      R"([{"Name":"Private","Enabled":false,"Inbound":"NotConfigured","Outbound":"Allow","Extra":1},)"
      R"({"name":"Public","enabled":true,"inbound":"","outbound":"Block"}])");
  ASSERT_THAT(many, IsOk());
  EXPECT_EQ(*many, (std::vector<FirewallProfile>{{"Private", false, "NotConfigured", "Allow"},
                                                 {"Public", true, "NotConfigured", "Block"}}));

  // JSON null reads as no profiles, which UnisolatePlan then treats as nothing saved.
  auto none = ParseFirewallProfiles("null");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());

  // Empty input, text that is not JSON, a string where a boolean belongs, and an array of the
  // wrong element type must all fail in the reader, which the message prefix shows.
  for (std::string bad : {"", "garbage", R"({"name":"Domain","enabled":"True"})", "[1]"}) {
    auto parsed = ParseFirewallProfiles(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_THAT(parsed.error().message(), ::testing::StartsWith("perfiles del firewall: ")) << bad;
  }
  // Profile names are case-sensitive. The absent fields do not stop the reading, since the error
  // is about the name.
  EXPECT_THAT(ParseFirewallProfiles(R"({"name":"domain"})"), IsErrorWith("perfil del firewall desconocido \"domain\""));
}

}  // namespace
}  // namespace enforce
