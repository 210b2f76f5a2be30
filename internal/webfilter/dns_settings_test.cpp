/*
 * Checks the DNS settings code from tool output to finished plan: parsers turn recorded output
 * into address lists, a Snapshot gathers them per platform, and InstallPlan and RestorePlan turn
 * that Snapshot into commands. Plans are compared as text or as steps and never applied here, so
 * the expected strings fix the exact arguments and their order. The tests at the end run
 * ReadSnapshot through fake commands, which also fixes the order of the calls and the wording of
 * errors. Addresses pass through several filters of differing strictness, so a list accepted at
 * one stage may shrink at the next.
 */
#include "internal/webfilter/webfilter_testing.h"
#include "internal/webfilter/dns_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/webfilter/exec_output.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using enforce::testing::PlanText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::fixture;

// The text of a plan that must have been made.
std::string planText(const base::Result<enforce::Plan>& plan) {
  // A failed plan is reported with its error here; the empty text then makes the caller's
  // comparison fail too.
  EXPECT_THAT(plan, IsOk());
  return plan ? PlanText(*plan) : "";
}

TEST(DNSSettings, ValidIPsAndNameservers) {
  EXPECT_THAT(validIPs({"0.0.0.0", "::", "127.0.0.1", "::1", "127.0.0.53", "127.0.0.2", "2001:DB8:0::1", "bad",
                        "fe80::1%en0", "192.0.2.1", "192.0.2.1"}),
              ElementsAre("127.0.0.2", "2001:db8::1", "fe80::1%en0", "192.0.2.1", "192.0.2.1"));
  // The keyword must match as a whole word, so "#nameserver" and "nameservers" don't count.
  // Leading blanks and tabs are fine, and text after the address is ignored.
  EXPECT_THAT(nameservers("nameserver\nnameserver bogus\nnameserver 8.8.8.8 extra\n  nameserver\t2001:DB8::2\n"
                          "#nameserver 192.0.2.9\nnameservers 192.0.2.8\nnameserver 8.8.8.8\n"),
              ElementsAre("8.8.8.8", "2001:db8::2", "8.8.8.8"));
}

TEST(DNSSettings, Upstreams) {
  Snapshot linux{.Platform = "linux",
                 .Linux = LinuxDNS{.Upstreams = {"127.0.0.2", "fe80::1%en0", "192.0.2.1", "2001:db8::1",
                                                 "::ffff:192.0.2.1", "0.0.0.0", "::ffff:127.0.0.1"}}};
  EXPECT_THAT(Upstreams(linux), ElementsAre("192.0.2.1:53", "[2001:db8::1]:53"));

  // Both addresses occur in two services, and come out once, in the order they are first seen.
  Snapshot darwin{.Platform = "darwin",
                  .Darwin = {{.Name = "Wi-Fi", .Manual = {"192.0.2.53"}, .Effective = {"198.51.100.1"}},
                             {.Name = "LAN", .Manual = {"192.0.2.53"}},
                             {.Name = "USB", .Effective = {"198.51.100.1"}}}};
  EXPECT_THAT(Upstreams(darwin), ElementsAre("192.0.2.53:53", "198.51.100.1:53"));

  // Interfaces keep their order, and within one the IPv4 servers come before the IPv6 ones.
  Snapshot windows{.Platform = "windows",
                   .Windows = {{.Index = 3, .IPv4 = {"192.0.2.1"}, .IPv6 = {"2001:db8::1"}},
                               {.Index = 4, .IPv4 = {"198.51.100.2"}}}};
  EXPECT_THAT(Upstreams(windows), ElementsAre("192.0.2.1:53", "[2001:db8::1]:53", "198.51.100.2:53"));
  EXPECT_THAT(Upstreams(Snapshot{.Platform = "darwin"}), IsEmpty());
}

TEST(DNSSettings, DarwinServiceOrder) {
  // Parentheses inside a name, as in "Office (VLAN)", must survive, since the name is later passed
  // back to networksetup as it stands.
  EXPECT_THAT(ParseDarwinServiceOrder(fixture("networksetup_order.txt")),
              ElementsAre("Wi-Fi", "Thunderbolt Bridge", "Office (VLAN)"));
  EXPECT_THAT(ParseDarwinServiceOrder(""), IsEmpty());
  // A hardware line with no service before it, and one without "Device:".
  EXPECT_THAT(ParseDarwinServiceOrder("(Hardware Port: X, Device: en1)\n(1) A\n(Hardware Port: A)\n"), IsEmpty());
}

TEST(DNSSettings, DarwinServersAndScutil) {
  EXPECT_THAT(ParseDarwinServers(fixture("getdnsservers_none.txt")), IsEmpty());
  EXPECT_THAT(ParseDarwinServers(fixture("getdnsservers_manual.txt")), ElementsAre("192.0.2.53", "2001:db8::53"));
  EXPECT_THAT(ParseScutilDNS(fixture("scutil_dns.txt")), ElementsAre("192.0.2.1", "2001:db8::1"));
  // Only the first "resolver #1" block counts, wherever it begins.
  EXPECT_THAT(ParseScutilDNS("resolver #2\n nameserver[0] : 192.0.2.7\nresolver #1\n nameserver[0] : 192.0.2.8\n"
                             "resolver #3\n nameserver[0] : 192.0.2.9\nresolver #1\n nameserver[0] : 192.0.2.10\n"),
              ElementsAre("192.0.2.8"));
  // A message without a resolver block is not an error; the list is just empty.
  EXPECT_THAT(ParseScutilDNS("No DNS configuration available\n"), IsEmpty());
}

TEST(DNSSettings, ParseWindows) {
  // The added blanks and CRLF stand for what a console command may print around its JSON.
  auto read = ParseWindows("  " + fixture("windows_read.json") + "\r\n");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(read->Platform, "windows");
  ASSERT_EQ(read->Windows.size(), 2u);
  EXPECT_EQ(read->Windows[0], (WindowsInterface{.Index = 12,
                                                .Alias = "Ethernet",
                                                .DHCPv4 = true,
                                                .DHCPv6 = true,
                                                .IPv4 = {"192.0.2.1"},
                                                .IPv6 = {"2001:db8::1"}}));
  EXPECT_THAT(read->Windows[1].IPv4, ElementsAre("198.51.100.53"));
  // A list that is null in the JSON stays null and doesn't become an empty one.
  EXPECT_TRUE(read->Windows[1].IPv6.IsNil());

  // null is accepted as a list without interfaces, whereas no output at all is an error below.
  EXPECT_THAT(ParseWindows("null"), IsOk());
  // The outer value must be an array even for one interface, and types are not converted: an index
  // given as "1" or 1.5 is refused, as is an address list given as a single string.
  for (const char* bad : {"", "{\"index\":1}", "[{\"index\":\"1\"}]", "[{\"index\":1,\"ipv4\":\"192.0.2.1\"}]",
                          "[{\"index\":1.5}]", "[1]"}) {
    EXPECT_THAT(ParseWindows(bad), IsErrorWith(HasSubstr("salida de PowerShell no válida: "))) << bad;
  }
}

TEST(DNSSettings, RenderResolvConf) {
  EXPECT_EQ(RenderResolvConf(fixture("resolv_plain.conf"), {"192.0.2.1", "127.0.0.1", "2001:db8::1", "198.51.100.7"}),
            "# Managed by Sentrovane web filter. The agent restores the original file when it stops filtering.\n"
            "nameserver 127.0.0.1\n"
            "nameserver 192.0.2.1\n"
            "nameserver 2001:db8::1\n"
            "search corp.example\n"
            "domain example.org\n"
            "options timeout:1 attempts:2\n");
  // Here the servers go on one DNS= line, with the invalid entry skipped. "Domains=~." makes
  // systemd-resolved prefer these servers for all names, over those of the single links.
  EXPECT_EQ(RenderResolvedDropIn({"192.0.2.53", "bad", "2001:db8::53"}),
            "# Managed by Sentrovane web filter; removed when filtering stops.\n[Resolve]\n"
            "DNS=127.0.0.1 192.0.2.53 2001:db8::53\nDomains=~.\n");
}

TEST(DNSSettings, DarwinPlans) {
  Snapshot snapshot{.Platform = "darwin",
                    .Darwin = {{.Name = "Wi-Fi", .Manual = {"192.0.2.53"}, .Effective = {"198.51.100.1"}},
                               {.Name = "USB LAN", .Effective = {"198.51.100.1", "127.0.0.1"}},
                               {.Name = "Bridge"}}};
  // Wi-Fi keeps its manual list and its effective one is ignored. USB LAN has no manual list, so
  // its effective servers are used without 127.0.0.1. Bridge has no servers at all and is left
  // alone.
  EXPECT_EQ(planText(InstallPlan(snapshot)),
            "networksetup [-setdnsservers] [Wi-Fi] [127.0.0.1] [192.0.2.53]\n"
            "networksetup [-setdnsservers] [USB LAN] [127.0.0.1] [198.51.100.1]\n"
            "dscacheutil [-flushcache] (best effort)\n"
            "killall [-HUP] [mDNSResponder] (best effort)\n");
  // The restore looks at manual lists only. Bridge is reset too, though the install skipped it; it
  // had no manual servers, so Empty matches its earlier state.
  EXPECT_EQ(planText(RestorePlan(snapshot)),
            "networksetup [-setdnsservers] [Wi-Fi] [192.0.2.53]\n"
            "networksetup [-setdnsservers] [USB LAN] [Empty]\n"
            "networksetup [-setdnsservers] [Bridge] [Empty]\n"
            "dscacheutil [-flushcache] (best effort)\n"
            "killall [-HUP] [mDNSResponder] (best effort)\n");

  // A leading dash would be read as an option, and a NUL would cut the argument short. The
  // explicit length 3 keeps that NUL in the string.
  for (const std::string& name : {std::string("-x"), std::string("a\nb"), std::string("a\0b", 3), std::string()}) {
    // This is the service without servers, so the install has to check names before it decides to
    // skip one.
    snapshot.Darwin.back().Name = name;
    EXPECT_THAT(InstallPlan(snapshot), IsErrorWith(HasSubstr("servicio de red no válido: \"")));
    EXPECT_THAT(RestorePlan(snapshot), IsErrorWith(HasSubstr("servicio de red no válido: \"")));
  }
  // The name is escaped in the message, so a line break in it can't split the error.
  EXPECT_THAT(darwinServiceName("a\nb"), IsErrorWith("servicio de red no válido: \"a\\nb\""));
}

TEST(DNSSettings, WindowsPlans) {
  Snapshot snapshot{.Platform = "windows",
                    .Windows = {{.Index = 12, .DHCPv4 = true, .IPv4 = {"192.0.2.1"}, .IPv6 = {"2001:db8::1"}},
                                {.Index = 7, .IPv4 = {"198.51.100.53"}},
                                {.Index = 9, .DHCPv4 = true, .DHCPv6 = true}}};
  // Both families of an interface go into one command, with the loopback of each ahead of its
  // servers. Interface 7 has no IPv6 servers and so gets no ::1; interface 9 has none at all and
  // is skipped.
  EXPECT_EQ(planText(InstallPlan(snapshot)),
            "powershell [-NoProfile] [-NonInteractive] [-ExecutionPolicy] [Bypass] [-Command] "
            "[$ErrorActionPreference='Stop'; "
            "Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses "
            "('127.0.0.1','192.0.2.1','::1','2001:db8::1'); "
            "Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses ('127.0.0.1','198.51.100.53')]\n"
            "ipconfig [/flushdns] (best effort)\n");
  // ResetServerAddresses clears both families. Interface 12 had automatic IPv4 but manual IPv6, so
  // the reset must come first and the IPv6 list after it; the other way round the manual servers
  // would be lost. Interface 7 was manual and is just set, while 9 was automatic for both and is
  // just reset.
  EXPECT_EQ(planText(RestorePlan(snapshot)),
            "powershell [-NoProfile] [-NonInteractive] [-ExecutionPolicy] [Bypass] [-Command] "
            "[$ErrorActionPreference='Stop'; "
            "Set-DnsClientServerAddress -InterfaceIndex 12 -ResetServerAddresses; "
            "Set-DnsClientServerAddress -InterfaceIndex 12 -ServerAddresses ('2001:db8::1'); "
            "Set-DnsClientServerAddress -InterfaceIndex 7 -ServerAddresses ('198.51.100.53'); "
            "Set-DnsClientServerAddress -InterfaceIndex 9 -ResetServerAddresses]\n"
            "ipconfig [/flushdns] (best effort)\n");

  // With no interface to change, the PowerShell step is dropped and only the cache flush remains.
  EXPECT_EQ(planText(InstallPlan(Snapshot{.Platform = "windows", .Windows = {{.Index = 9}}})),
            "ipconfig [/flushdns] (best effort)\n");
  // One bad index refuses the whole plan, although the other three interfaces are valid.
  snapshot.Windows.push_back({.Index = 0, .IPv4 = {"192.0.2.1"}});
  EXPECT_THAT(InstallPlan(snapshot), IsErrorWith("índice de interfaz no válido: 0"));
  EXPECT_THAT(RestorePlan(snapshot), IsErrorWith("índice de interfaz no válido: 0"));
  // In a single-quoted PowerShell string a quote is written twice; left single, it would end the
  // string and the rest would run as script.
  EXPECT_EQ(psList({"fe80::1%it's"}), "('fe80::1%it''s')");
  EXPECT_THAT(windowsSteps({}), IsEmpty());
}

TEST(DNSSettings, LinuxPlans) {
  LinuxDNS plain{.ResolvConf = "search a.example\nnameserver 192.0.2.1\n", .Upstreams = {"192.0.2.1"}};
  const std::string rendered = RenderResolvConf(plain.ResolvConf, {"192.0.2.1"});
  struct Case {
    std::string name;
    LinuxDNS dns;
    enforce::Plan install, restore;
  };
  // Differs from plain in the link alone, so the differing steps below come from that.
  LinuxDNS link = plain;
  link.Symlink = "../run/resolv.conf";
  LinuxDNS stub{.Resolved = true, .ResolvConf = "nameserver 127.0.0.53\n", .Upstreams = {"192.0.2.53"}};
  LinuxDNS stubWithDropIn = stub;
  // Set but empty, which is not the same as unset: an empty drop-in existed, so the restore must
  // write an empty file instead of deleting it.
  stubWithDropIn.DropIn = "";
  // try-reload-or-restart leaves a stopped unit stopped.
  const enforce::Step reload{.Name = "systemctl", .Args = {"try-reload-or-restart", "systemd-resolved"}};
  // The order counts: tee fails if the directory is missing, and the reload must come after the
  // new file is written.
  const enforce::Plan stubInstall = {
      {.Name = "mkdir", .Args = {"-p", "/etc/systemd/resolved.conf.d"}},
      {.Name = "tee",
       .Args = {"/etc/systemd/resolved.conf.d/vantor-dns.conf"},
       .Input = RenderResolvedDropIn({"192.0.2.53"})},
      reload};
  // The symlink case removes the link before writing, so that tee doesn't write through it. On
  // restore, ln -sfn replaces the written file in one step, and the old content needs no rewriting
  // because the link's target was never touched.
  const Case cases[] = {
      {"plain",
       plain,
       {{.Name = "tee", .Args = {"/etc/resolv.conf"}, .Input = rendered}},
       {{.Name = "tee", .Args = {"/etc/resolv.conf"}, .Input = plain.ResolvConf}}},
      {"symlink",
       link,
       {{.Name = "rm", .Args = {"-f", "/etc/resolv.conf"}},
        {.Name = "tee", .Args = {"/etc/resolv.conf"}, .Input = rendered}},
       {{.Name = "ln", .Args = {"-sfn", "../run/resolv.conf", "/etc/resolv.conf"}}}},
      {"stub",
       stub,
       stubInstall,
       {{.Name = "rm", .Args = {"-f", "/etc/systemd/resolved.conf.d/vantor-dns.conf"}}, reload}},
      {"stub with drop-in",
       stubWithDropIn,
       stubInstall,
       {{.Name = "tee", .Args = {"/etc/systemd/resolved.conf.d/vantor-dns.conf"}, .Input = ""}, reload}},
  };
  for (const Case& c : cases) {
    Snapshot snapshot{.Platform = "linux", .Linux = c.dns};
    auto install = InstallPlan(snapshot);
    auto restore = RestorePlan(snapshot);
    ASSERT_THAT(install, IsOk()) << c.name;
    ASSERT_THAT(restore, IsOk()) << c.name;
    // Compared as text first for a readable difference, then as whole plans so that no field of a
    // step goes unchecked.
    EXPECT_EQ(PlanText(*install), PlanText(c.install)) << c.name;
    EXPECT_EQ(*install, c.install) << c.name;
    EXPECT_EQ(*restore, c.restore) << c.name;
  }

  EXPECT_THAT(InstallPlan(Snapshot{.Platform = "linux"}), IsErrorWith("instantánea sin datos de Linux"));
  EXPECT_THAT(RestorePlan(Snapshot{.Platform = "linux"}), IsErrorWith("instantánea sin datos de Linux"));
  // Both addresses are filtered out, leaving no fallback, so the install is refused.
  EXPECT_THAT(InstallPlan(Snapshot{.Platform = "linux", .Linux = LinuxDNS{.Upstreams = {"127.0.0.1", "0.0.0.0"}}}),
              IsErrorWith("sin servidores DNS originales: no se puede filtrar sin dejar respaldo"));
  for (auto plan : {InstallPlan, RestorePlan}) {
    EXPECT_THAT(plan(Snapshot{.Platform = "plan9"}), IsErrorWith("plataforma no compatible: plan9"));
  }
}

TEST(DNSSettings, MarshalRoundTrip) {
  Snapshot snapshot{.Platform = "darwin",
                    .TakenAt = base::Time::Unix(1700000000),
                    .Darwin = {{.Name = "Wi-Fi", .Effective = {"192.0.2.1"}}}};
  const std::string text = Marshal(snapshot);
  // Lists of the other platforms are left out entirely, while a missing list inside a service is
  // written as null. The time is 1700000000 seconds after the epoch, in UTC.
  EXPECT_EQ(text,
            "{\n  \"platform\": \"darwin\",\n  \"taken_at\": \"2023-11-14T22:13:20Z\",\n  \"darwin\": [\n    {\n"
            "      \"name\": \"Wi-Fi\",\n      \"manual\": null,\n      \"effective\": [\n        \"192.0.2.1\"\n"
            "      ]\n    }\n  ]\n}");
  Snapshot back;
  ASSERT_THAT(base::json::Unmarshal(text, back), IsOk());
  // Equality after reading back matters because a restore after a crash relies on this text alone.
  EXPECT_EQ(back, snapshot);
}

// Fake macOS and Windows tools that print recorded outputs and log their calls.
class ReadThroughFakes : public ::testing::Test {
 protected:
  void addFake(const std::string& name, const std::string& body) { tools_.Add(name, body); }
  enforce::testing::FakeTools tools_;
  base::Context ctx_;
};

TEST_F(ReadThroughFakes, Darwin) {
  const std::string dir = TESTDATA_DIR "/dns_settings/";
  addFake("networksetup",
          "case \"$1\" in\n"
          "-listnetworkserviceorder) cat '" + dir + "networksetup_order.txt' ;;\n"
          "-getdnsservers) if [ \"$2\" = Wi-Fi ]; then cat '" + dir + "getdnsservers_manual.txt'; "
          "else cat '" + dir + "getdnsservers_none.txt'; fi ;;\n"
          "esac");
  addFake("scutil", "cat '" + dir + "scutil_dns.txt'");
  auto snapshot = ReadSnapshot(ctx_, "darwin", ExecOutput);
  ASSERT_THAT(snapshot, IsOk());
  // scutil runs once and its list is shared by all services, while the manual servers are asked
  // for one service at a time. The log doesn't quote arguments, so "Thunderbolt Bridge" is a
  // single one.
  EXPECT_EQ(tools_.calls(),
            "networksetup -listnetworkserviceorder\n"
            "scutil --dns\n"
            "networksetup -getdnsservers Wi-Fi\n"
            "networksetup -getdnsservers Thunderbolt Bridge\n"
            "networksetup -getdnsservers Office (VLAN)\n");
  ASSERT_EQ(snapshot->Darwin.size(), 3u);
  EXPECT_EQ(snapshot->Darwin[0], (DarwinService{.Name = "Wi-Fi",
                                                .Manual = {"192.0.2.53", "2001:db8::53"},
                                                .Effective = {"192.0.2.1", "2001:db8::1"}}));
  // The text networksetup prints when no servers are set yields a null list, not an empty one.
  EXPECT_TRUE(snapshot->Darwin[1].Manual.IsNil());
  EXPECT_EQ(snapshot->Darwin[2].Effective, snapshot->Darwin[0].Effective);
  const std::string text = Marshal(*snapshot);
  EXPECT_THAT(text, HasSubstr("\"darwin\""));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"linux\"")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"windows\"")));
}

TEST_F(ReadThroughFakes, DarwinFailures) {
  // scutil failing only empties the effective lists.
  addFake("networksetup", "[ \"$1\" = -listnetworkserviceorder ] && printf '(1) Wi-Fi\\n(Hardware Port: Wi-Fi, "
                          "Device: en0)\\n'; exit 0");
  // The effective servers are optional for a read; the service list is not, as the next failure
  // shows.
  addFake("scutil", "exit 1");
  auto snapshot = ReadSnapshot(ctx_, "darwin", ExecOutput);
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_TRUE(snapshot->Darwin.at(0).Effective.IsNil());

  addFake("networksetup", "echo 'cannot read services' >&2; exit 4");
  // The message is built from the tool's name, its exit status and its stderr without the final
  // newline.
  EXPECT_THAT(ReadSnapshot(ctx_, "darwin", ExecOutput),
              IsErrorWith("networksetup: estado de salida 4: cannot read services"));
  EXPECT_THAT(ReadSnapshot(ctx_, "beos", ExecOutput), IsErrorWith("plataforma no compatible: beos"));
}

TEST_F(ReadThroughFakes, Windows) {
  addFake("powershell", "cat '" TESTDATA_DIR "/dns_settings/windows_read.json'");
  auto snapshot = ReadSnapshot(ctx_, "windows", ExecOutput);
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_EQ(snapshot->Windows.size(), 2u);
  // Only the start is compared: the script passed to -Command has several lines, and the log holds
  // them all.
  EXPECT_THAT(tools_.calls(), ::testing::StartsWith("powershell -NoProfile -NonInteractive -Command "
                                                    "$ErrorActionPreference='Stop'\n"));
  // Piping the list into ConvertTo-Json would unwrap a single interface into a bare object, which
  // ParseWindows refuses. Passing @($list) as InputObject keeps the array.
  EXPECT_THAT(std::string(kWindowsReadScript), HasSubstr("ConvertTo-Json -InputObject @($list) -Depth 3 -Compress"));

  addFake("powershell", "echo 'Get-NetAdapter : Access denied' >&2; exit 1");
  EXPECT_THAT(ReadSnapshot(ctx_, "windows", ExecOutput),
              IsErrorWith("powershell: estado de salida 1: Get-NetAdapter : Access denied"));
  // The fake exits with 0 here, so success of the command is not enough; the output has to parse
  // too.
  addFake("powershell", "echo 'WARNING: not json'");
  EXPECT_THAT(ReadSnapshot(ctx_, "windows", ExecOutput), IsErrorWith(HasSubstr("salida de PowerShell no válida: ")));
}

}  // namespace
}  // namespace webfilter
