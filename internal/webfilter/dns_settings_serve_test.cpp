// webfilter_serve --redirect with the macOS tools as fakes on PATH: what it
// runs, what it saves and prints, and what it puts back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/webfilter_testing.h"

namespace webfilter {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

// Pasted between single quotes into the fake scripts below.
const std::string kData = TESTDATA_DIR "/dns_settings/";

// Starts the real webfilter_serve binary with --platform darwin, so the macOS path can be tested
// on another system. The fakes' log shows what it ran, and state_ holds its snapshot file and the
// marker that makes an install fail.
class RedirectServe : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.Add("networksetup",
               "case \"$1\" in\n"
               "-listnetworkserviceorder) cat '" + kData + "networksetup_order.txt' ;;\n"
               "-getdnsservers) [ \"$2\" = Wi-Fi ] && cat '" + kData + "getdnsservers_manual.txt' ;;\n"
               "-setdnsservers) [ \"$3\" = 127.0.0.1 ] && [ -e '" + state_.Path("fail-install") + "' ] && exit 3 ;;\n"
               "esac\nexit 0");
    tools_.Add("scutil", "cat '" + kData + "scutil_dns.txt'");
    // A failing cache flush must not fail the plan.
    tools_.Add("dscacheutil", "exit 1");
    tools_.Add("killall", "exit 0");
  }

  // Port 0 lets the system pick free ports, so runs don't collide.
  std::vector<std::string> argv() const {
    return {WEBFILTER_SERVE, "--redirect",   "--platform", "darwin",       "--snapshot",  snapshotFile(),
            "--listen",      "127.0.0.1:0",  "--block-page", "127.0.0.1:0", "--block", "blocked.test"};
  }
  std::string snapshotFile() const { return state_.Path("dns.json"); }
  // The calls that change settings, one per line.
  std::string changes() const {
    // The lines are views into this string, so it must outlive the loop.
    const std::string calls = tools_.calls();
    std::string out;
    for (std::string_view line : base::Split(calls, '\n')) {
      if (line.find("-setdnsservers") != std::string_view::npos || line.starts_with("dscacheutil") ||
          line.starts_with("killall")) {
        out += std::string(line) + "\n";
      }
    }
    return out;
  }

  enforce::testing::FakeTools tools_;
  base::testing::TempDir state_;
};

constexpr char kInstall[] =
    "networksetup -setdnsservers Wi-Fi 127.0.0.1 192.0.2.53 2001:db8::53\n"
    "networksetup -setdnsservers Thunderbolt Bridge 127.0.0.1 192.0.2.1 2001:db8::1\n"
    "networksetup -setdnsservers Office (VLAN) 127.0.0.1 192.0.2.1 2001:db8::1\n"
    "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n";
// Empty clears the manual list, so the two services without one follow the network again. Writing
// the scutil servers back would pin them as manual.
constexpr char kRestore[] =
    "networksetup -setdnsservers Wi-Fi 192.0.2.53 2001:db8::53\n"
    "networksetup -setdnsservers Thunderbolt Bridge Empty\n"
    "networksetup -setdnsservers Office (VLAN) Empty\n"
    "dscacheutil -flushcache\nkillall -HUP mDNSResponder\n";

TEST_F(RedirectServe, RedirectsWhileServingAndRestores) {
  testing::LineChild child(argv(), true);
  ASSERT_TRUE(child.ok());
  // The ready line is printed once the redirect is in place, so reading it is also the wait before
  // the log is checked.
  auto ready = child.ReadLine();
  ASSERT_TRUE(ready.has_value());
  // Three services give four addresses, because the last two share the same scutil servers and
  // duplicates are dropped.
  EXPECT_THAT(*ready, HasSubstr(",\"upstreams\":[\"192.0.2.53:53\",\"[2001:db8::53]:53\",\"192.0.2.1:53\","
                                "\"[2001:db8::1]:53\"],\"vpn\":\"\",\"redirected\":true}"));
  EXPECT_EQ(changes(), kInstall);

  // The snapshot is on disk while the redirect is in place.
  Snapshot saved;
  ASSERT_THAT(base::json::Unmarshal(base::testing::ReadFile(snapshotFile()), saved), IsOk());
  EXPECT_EQ(saved.Platform, "darwin");
  EXPECT_EQ(saved.Darwin.size(), 3u);

  ASSERT_THAT(child.Stop(), IsOk());
  // Comparing the whole log also shows that nothing was set between the install and the restore.
  EXPECT_EQ(changes(), std::string(kInstall) + kRestore);
  // A file left behind would be taken at the next start for the remains of a crash.
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));
}

TEST_F(RedirectServe, SavedSnapshotIsUsedAfterACrash) {
  // Ethernet is not among the services the fake lists, so a command naming it can only come from
  // the saved file.
  Snapshot saved{.Platform = "darwin", .Darwin = {{.Name = "Ethernet", .Manual = {"198.51.100.53"}}}};
  state_.Write("dns.json", Marshal(saved));
  testing::LineChild child(argv());
  ASSERT_TRUE(child.ok());
  auto ready = child.ReadLine();
  ASSERT_TRUE(ready.has_value());
  EXPECT_THAT(*ready, HasSubstr("\"upstreams\":[\"198.51.100.53:53\"]"));
  ASSERT_THAT(child.Stop(), IsOk());
  // Reading the settings anew after a crash would record the redirect as the original.
  EXPECT_THAT(tools_.calls(), ::testing::Not(HasSubstr("-listnetworkserviceorder")));
  EXPECT_THAT(changes(), HasSubstr("networksetup -setdnsservers Ethernet 127.0.0.1 198.51.100.53\n"));
  EXPECT_THAT(changes(), HasSubstr("networksetup -setdnsservers Ethernet 198.51.100.53\n"));
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));
}

TEST_F(RedirectServe, VPNLeavesTheSystemAlone) {
  tools_.Add("scutil", "cat '" + kData + "scutil_vpn.txt'");
  // No child to stop here: under a VPN with its own DNS the program prints one line and exits with
  // success.
  auto out = base::testing::RunTool(argv());
  EXPECT_THAT(out.status, IsOk());
  EXPECT_EQ(out.out, "{\"vpn\":\"VPN con DNS propio (utun3)\",\"redirected\":false}\n");
  // The VPN check comes first, before networksetup is asked anything.
  EXPECT_EQ(tools_.calls(), "scutil --dns\n");
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));
}

TEST_F(RedirectServe, FailuresBeforeServing) {
  // A failing install is undone and reported.
  state_.Write("fail-install", "");
  auto out = base::testing::RunTool(argv());
  EXPECT_FALSE(out.status.has_value());
  EXPECT_THAT(out.err, HasSubstr("networksetup: estado de salida 3"));
  // The full restore runs for all three services, even though the install failed.
  EXPECT_THAT(changes(), HasSubstr(kRestore));
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));

  // No server to forward to.
  tools_.Add("networksetup",
             "[ \"$1\" = -listnetworkserviceorder ] && cat '" + kData + "networksetup_order.txt'; exit 0");
  // Services are still listed, but neither tool names a server, so there is nothing to forward to.
  tools_.Add("scutil", "exit 0");
  out = base::testing::RunTool(argv());
  EXPECT_FALSE(out.status.has_value());
  EXPECT_THAT(out.err, HasSubstr("sin servidores DNS originales: no se puede filtrar sin dejar respaldo"));
  EXPECT_FALSE(std::filesystem::exists(snapshotFile()));

  // A saved snapshot that cannot be read.
  state_.Write("dns.json", "{");
  // A damaged snapshot stops the start; it is not silently replaced by a fresh read.
  out = base::testing::RunTool(argv());
  EXPECT_FALSE(out.status.has_value());
  EXPECT_THAT(out.err, HasSubstr("ilegible"));

  out = base::testing::RunTool({WEBFILTER_SERVE, "--redirect", "--platform", "plan9"});
  EXPECT_THAT(out.err, HasSubstr("plataforma no compatible: plan9"));
}

// The real thing on Linux, in network and mount namespaces of the test's
// own: glibc's resolver, dnsmasq as the original server, and /etc/resolv.conf
// rewritten and put back byte for byte (the script prints what it saw).
TEST(RedirectNamespace, GetentThroughTheFilterAndBack) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("dnsmasq");
  VANTOR_REQUIRE_TOOL("getent");
  VANTOR_REQUIRE_TOOL("unshare");
  base::testing::TempDir work;
  // Without a user namespace, unshare needs root for both of these. The script gets the binary and
  // the work directory as its arguments.
  auto out = base::testing::RunTool(
      {"unshare", "--net", "--mount", "sh", kData + "netns_redirect.sh", WEBFILTER_SERVE, work.path().string()});
  ASSERT_THAT(out.status, IsOk()) << out.err;
  std::string observed;
  // The ready lines are left out here and checked by substring below. The output ends with a
  // newline, so Split yields an empty last piece, which becomes the lone "\n" closing the expected
  // text.
  for (std::string_view line : base::Split(out.out, '\n')) {
    if (!line.starts_with("ready ")) observed += std::string(line) + "\n";
  }
  // The middle part is the crash: resolv.conf stays changed and the snapshot is kept, and the next
  // run uses it to put the file back.
  EXPECT_EQ(observed,
            "before 198.51.100.10\n"
            "redirected 127.0.0.1 198.51.100.20\n"
            "status 0\n"
            "after same\n"
            "afterwards 198.51.100.10\n"
            "crashed changed\n"
            "kept snapshot\n"
            "status 0\n"
            "restarted same\n"
            "status 0\n"
            "lost 0 198.51.100.10\n"
            "\n")
      << out.out << base::testing::ReadFile(work.Path("err"));
  EXPECT_THAT(out.out, HasSubstr("\"upstreams\":[\"192.0.2.53:53\"],\"vpn\":\"\",\"redirected\":true}"));
}

}  // namespace
}  // namespace webfilter
