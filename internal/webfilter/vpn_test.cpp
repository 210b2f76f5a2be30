#include "internal/webfilter/webfilter_testing.h"
#include "internal/webfilter/vpn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/webfilter/exec_output.h"

namespace webfilter {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::fixture;

std::string block(const std::string& iface, int servers, const std::string& extra = "") {
  std::string text = "resolver #1\n";
  for (int i = 0; i < servers; ++i) {
    text += "  nameserver[" + std::to_string(i) + "] : 192.0.2." + std::to_string(i + 1) + "\n";
  }
  if (!iface.empty()) text += "  if_index : 18 (" + iface + ")\n";
  return text + extra;
}

TEST(VPN, InterfacePattern) {
  for (const char* yes : {"utun3", "utun10", "ipsec0", "ppp0", "tun2", "tap1", "gpd0"}) {
    EXPECT_TRUE(vpnInterface(yes)) << yes;
  }
  // These fail for different reasons: no digits, an unknown prefix, text before or after the name,
  // nothing at all, and a minus sign where a digit is needed.
  for (const char* no : {"utun", "en0", "xutun1", "utun1x", "", "tun-1"}) EXPECT_FALSE(vpnInterface(no)) << no;
}

TEST(VPN, ScutilCases) {
  // The two headings decide how the same block is judged: a corporate domain counts under the
  // unscoped one and is ignored under the scoped one, while a VPN interface counts under both.
  const std::string scoped = "DNS configuration (for scoped queries)\n\n";
  const std::string unscoped = "DNS configuration\n\n";
  // Several cases come in pairs that differ in one point, such as a VPN interface with and without
  // servers, or a reverse zone with and without the Supplemental flag. The precedence case puts
  // the corporate block first, so it would fail if both checks shared a single pass.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"home network", fixture("scutil_dns.txt"), ""},
      {"vpn fixture", fixture("scutil_vpn.txt"), "VPN con DNS propio (utun3)"},
      {"scoped vpn", scoped + block("utun3", 2), "VPN con DNS propio (utun3)"},
      {"vpn without servers", scoped + block("utun3", 0), ""},
      {"plain interface", unscoped + block("en0", 1), ""},
      {"corporate", unscoped + block("en0", 1, "  domain : corp.example\n"), "DNS corporativo para corp.example"},
      {"corporate but scoped", scoped + block("en0", 1, "  domain : corp.example\n"), ""},
      {"corporate without servers", unscoped + block("en0", 0, "  domain : corp.example\n"), ""},
      {"local supplemental", unscoped + block("", 1, "  domain : local\n  flags : Supplemental, Request A records\n"),
       "DNS adicional de una VPN o de un perfil de red"},
      {"arpa supplemental",
       unscoped + block("", 1, "  domain : 10.in-addr.arpa\n  flags : Supplemental\n"),
       "DNS adicional de una VPN o de un perfil de red"},
      {"arpa", unscoped + block("", 1, "  domain : 10.in-addr.arpa\n"), ""},
      {"vpn wins over an earlier corporate block",
       unscoped + block("en0", 1, "  domain : corp.example\n") + "resolver #2\n  nameserver[0] : 192.0.2.9\n"
                                                                  "  if_index : 20 (ipsec0)\n",
       "VPN con DNS propio (ipsec0)"},
      {"if_index without parentheses",
       unscoped + "resolver #1\n  nameserver[0] : 192.0.2.1\n  if_index : 18 utun3\n", ""},
      {"lines before any resolver", "nameserver[0] : 192.0.2.1\nif_index : 1 (utun1)\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseScutilVPN(c.text), c.want) << c.name;
}

TEST(VPN, Helpers) {
  EXPECT_EQ(value("  domain   : corp.example  "), "corp.example");
  EXPECT_EQ(value("if_index : 4 (en0)"), "4 (en0)");
  EXPECT_EQ(value("no colon"), "");
  EXPECT_TRUE(localDomain("local"));
  EXPECT_TRUE(localDomain("254.169.in-addr.arpa"));
  // corp.local and a bare "arpa" mark the limits of the rule: the first needs the whole word
  // "local", the second a dot before "arpa".
  EXPECT_FALSE(localDomain("corp.local"));
  EXPECT_FALSE(localDomain("arpa"));
}

TEST(VPN, WindowsReplies) {
  // Besides full lists, the replies cover a single text in place of a list, an empty text and
  // missing keys. When both lists are filled, the VPN adapters are named.
  struct Case {
    std::string reply, want;
  } cases[] = {
      {fixture("windows_vpn_nrpt.json"), "DNS corporativo por NRPT para .corp.example,.lab.example"},
      {fixture("windows_vpn_both.json"), "VPN con DNS propio (Corp VPN, WireGuard Tunnel)"},
      {"{\"nrpt\":[],\"vpn\":[]}", ""},
      {"{\"nrpt\":\"\",\"vpn\":\"Tun\"}", "VPN con DNS propio (Tun)"},
      {"{}", ""},
      {"{\"nrpt\":[\"a\",\"b\"]}", "DNS corporativo por NRPT para a, b"},
  };
  for (const Case& c : cases) {
    auto got = ParseWindowsVPN(c.reply);
    ASSERT_THAT(got, IsOk()) << c.reply;
    EXPECT_EQ(*got, c.want) << c.reply;
  }
  // In order: a number in place of a list, a number inside a list, empty input, an array at the
  // top level, and text that is not JSON. Each must give an error, since an empty result would
  // read as "no VPN".
  for (const char* bad : {"{\"nrpt\":[],\"vpn\":3}", "{\"vpn\":[1]}", "", "[]", "WARNING"}) {
    EXPECT_THAT(ParseWindowsVPN(bad), IsErrorWith(StartsWith("respuesta de VPN ilegible: "))) << bad;
  }
}

TEST(VPN, NamesReadingHook) {
  // The list starts filled because null and "" must leave it untouched; with an empty start that
  // could not be told from clearing it. A non-empty text or a list then replaces the contents and
  // does not add to them.
  names list{{"kept"}};
  ASSERT_THAT(base::json::Unmarshal("null", list), IsOk());
  EXPECT_EQ(list.items, std::vector<std::string>{"kept"});
  ASSERT_THAT(base::json::Unmarshal("\"\"", list), IsOk());
  EXPECT_EQ(list.items, std::vector<std::string>{"kept"});
  ASSERT_THAT(base::json::Unmarshal("\"one\"", list), IsOk());
  EXPECT_EQ(list.items, std::vector<std::string>{"one"});
  ASSERT_THAT(base::json::Unmarshal("[\"a\",\"b\"]", list), IsOk());
  EXPECT_EQ(list.items, (std::vector<std::string>{"a", "b"}));
  EXPECT_THAT(base::json::Unmarshal("{}", list), IsErrorWith(::testing::_));
}

class DetectThroughFakes : public ::testing::Test {
 protected:
  enforce::testing::FakeTools tools_;
  base::Context ctx_;
};

TEST_F(DetectThroughFakes, Platforms) {
  tools_.Add("scutil", "cat '" TESTDATA_DIR "/dns_settings/scutil_vpn.txt'");
  tools_.Add("powershell", "cat '" TESTDATA_DIR "/dns_settings/windows_vpn_nrpt.json'");
  // value_or turns a failure into the text "error", which matches none of the expected phrases, so
  // the test reports a mismatch and does not touch a missing value.
  EXPECT_EQ(DetectVPN(ctx_, "darwin", ExecOutput).value_or("error"), "VPN con DNS propio (utun3)");
  EXPECT_EQ(DetectVPN(ctx_, "windows", ExecOutput).value_or("error"),
            "DNS corporativo por NRPT para .corp.example,.lab.example");
  EXPECT_EQ(DetectVPN(ctx_, "linux", ExecOutput).value_or("error"), "");
  const std::string calls = tools_.calls();
  EXPECT_THAT(calls, StartsWith("scutil --dns\npowershell -NoProfile -NonInteractive -Command "
                                "$ErrorActionPreference='SilentlyContinue'\n"));
  // The linux call came last, so a log that still ends with the PowerShell script shows that it
  // added no command.
  EXPECT_THAT(calls, ::testing::EndsWith("-Depth 3 -Compress\n"));
}

TEST_F(DetectThroughFakes, FailingCommands) {
  tools_.Add("scutil", "echo 'scutil: no store' >&2; exit 2");
  tools_.Add("powershell", "exit 1");
  // The message names the tool, its exit status and its trimmed standard error. With nothing on
  // standard error, as for powershell below, it ends in ": ".
  EXPECT_THAT(DetectVPN(ctx_, "darwin", ExecOutput), IsErrorWith("scutil: estado de salida 2: scutil: no store"));
  EXPECT_THAT(DetectVPN(ctx_, "windows", ExecOutput), IsErrorWith("powershell: estado de salida 1: "));
}

}  // namespace
}  // namespace webfilter
