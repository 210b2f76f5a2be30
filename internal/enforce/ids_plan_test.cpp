/*
 * Checks the plans as exact command text for each platform, then the application step against
 * runners that record what they are given. The plan tests call the pure builder with a fixed time,
 * so timeouts and end times can be written out literally. The application tests look at the
 * recorded steps to show that a refused firewall state stops everything after the query. Expected
 * Base64 comes from Python, and one test hands the Linux scripts to the real nft.
 */
#include "internal/enforce/ids_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::PlanText;

const base::Time kNow = base::Time::Unix(1709629621);  // 2024-03-05T09:07:01Z
// One address of each family, both outside the addresses that the accepted cases block.
const std::vector<std::string> kProtected = {"192.0.2.1", "2001:db8::1"};

// Takes the remaining time rather than an end, so the cases read as distances from kNow.
IDSLease lease(const std::string& ip, base::Duration left) { return {.IP = ip, .Until = kNow.Add(left)}; }

using testing::Text;

// The leases go in with 203 before 198 and must come out in text order, each with one rule per
// direction.
TEST(IDSPlanTest, DarwinSortsByAddress) {
  const std::vector<IDSLease> leases = {lease("203.0.113.9", seconds(60)), lease("198.51.100.4", seconds(60))};
  EXPECT_EQ(Text(IDSPlan("darwin", true, leases, kProtected, kNow)),
            "pfctl [-a] [com.apple/vantor.ids] [-f] [-]\n"
            "| block drop quick from 198.51.100.4 to any\n"
            "| block drop quick from any to 198.51.100.4\n"
            "| block drop quick from 203.0.113.9 to any\n"
            "| block drop quick from any to 203.0.113.9\n");
  // With no leases the empty protected list is never consulted, and the load carries no rules,
  // which clears the anchor.
  EXPECT_EQ(Text(IDSPlan("darwin", true, {}, {}, kNow)), "pfctl [-a] [com.apple/vantor.ids] [-f] [-]\n");
}

// The fixed tail of the enabled script, shared by the empty and the full case below, since leases
// change only the two sets. Its last brace closes the table opened in the expected text before it.
// A change to the chains in nftPlan has to be repeated here.
constexpr char kChains[] =
    " chain input { type filter hook input priority -110; policy accept;\n"
    " ip saddr @blocked4 drop\n"
    " ip6 saddr @blocked6 drop\n"
    " ct state new tcp dport != { 80, 443 } limit rate 20/second burst 40 packets log prefix \"SVIDS \"\n"
    " ct state new udp dport != { 53, 443 } limit rate 20/second burst 40 packets log prefix \"SVIDS \"\n"
    " }\n"
    " chain output { type filter hook output priority -110; policy accept;\n"
    " ip daddr @blocked4 drop\n"
    " ip6 daddr @blocked6 drop\n"
    " }\n"
    " chain forward { type filter hook forward priority -110; policy accept;\n"
    " ip saddr @blocked4 drop\n"
    " ip6 saddr @blocked6 drop\n"
    " ip daddr @blocked4 drop\n"
    " ip6 daddr @blocked6 drop\n"
    " }\n"
    "}\n";

TEST(IDSPlanTest, LinuxTable) {
  // Switched off, the plan is still one nft step: it adds and deletes the table, so earlier blocks
  // and logging go away.
  auto off = IDSPlan("linux", false, {}, {}, kNow);
  ASSERT_THAT(off, IsOk());
  ASSERT_EQ(off->size(), 1u);
  EXPECT_EQ((*off)[0].Name, "nft");
  EXPECT_EQ((*off)[0].Args, (std::vector<std::string>{"-f", "-"}));
  EXPECT_FALSE((*off)[0].BestEffort);
  EXPECT_EQ((*off)[0].Input, "add table inet vantor_ids\ndelete table inet vantor_ids\n");

  auto empty = IDSPlan("linux", true, {}, {}, kNow);
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ((*empty)[0].Input, std::string("add table inet vantor_ids\ndelete table inet vantor_ids\n"
                                           "table inet vantor_ids {\n"
                                           " set blocked4 { type ipv4_addr; flags timeout; }\n"
                                           " set blocked6 { type ipv6_addr; flags timeout; }\n") +
                                   kChains);

  // The times probe the rounding: 299.6 s is cut to 299 s, and 0.4 s is raised from 0 to 1 s. The
  // upper-case IPv6 text must come out in lower case and in the other set.
  const std::vector<IDSLease> leases = {lease("203.0.113.9", milliseconds(299600)),
                                        lease("198.51.100.4", milliseconds(400)),
                                        lease("2001:DB8::9", seconds(3600))};
  auto full = IDSPlan("linux", true, leases, kProtected, kNow);
  ASSERT_THAT(full, IsOk());
  EXPECT_EQ((*full)[0].Input,
            std::string("add table inet vantor_ids\ndelete table inet vantor_ids\n"
                        "table inet vantor_ids {\n"
                        " set blocked4 { type ipv4_addr; flags timeout; elements = { 198.51.100.4 timeout 1s, "
                        "203.0.113.9 timeout 299s }; }\n"
                        " set blocked6 { type ipv6_addr; flags timeout; elements = { 2001:db8::9 timeout 3600s }; }\n") +
                kChains);
}

// Text comparison cannot show that the syntax is valid, so this test needs the nft tool and root.
TEST(IDSPlanTest, NftAcceptsEveryScript) {
  VANTOR_REQUIRE_TOOL("nft");
  VANTOR_REQUIRE_ROOT();
  // Covers both sets empty, one set filled at a time, and both filled. The last case also has the
  // longest lease allowed, 86400 s or 24 h, and a mapped address that belongs in the IPv4 set.
  const std::vector<std::vector<IDSLease>> cases = {
      {}, {lease("203.0.113.9", seconds(10))}, {lease("2001:db8::9", seconds(10))},
      {lease("203.0.113.9", seconds(10)), lease("2001:db8::9", seconds(86400)), lease("::ffff:198.51.100.1", seconds(5))}};
  for (bool enabled : {true, false}) {
    for (const auto& leases : cases) {
      // IDSPlan refuses leases while off, so only the empty case remains there: five plans in all.
      if (!enabled && !leases.empty()) continue;
      auto plan = IDSPlan("linux", enabled, leases, kProtected, kNow);
      ASSERT_THAT(plan, IsOk());
      testing::ExpectNftAccepts(*plan);
    }
  }
}

// Each case names the exact error, which also fixes the order of the checks when an input breaks
// more than one rule.
TEST(IDSPlanTest, LeaseChecks) {
  struct Case {
    const char* name;
    std::vector<IDSLease> leases;
    std::vector<std::string> protectedIPs;
    bool enabled;
    const char* error;  // null: accepted
  };
  // One lease above the limit, with text that is no address: the expected error shows that the
  // count is checked before any address is parsed.
  std::vector<IDSLease> tooMany(257, lease("not an address", seconds(10)));
  // The two mapped cases put the ::ffff: form once in the lease and once in the protected list;
  // both must match. The last two cases differ only in the address and show that a bad lease is
  // reported before the disabled switch.
  const Case cases[] = {
      {"exactly 24 h", {lease("203.0.113.9", std::chrono::hours(24))}, kProtected, true, nullptr},
      {"24 h and 1 s", {lease("203.0.113.9", std::chrono::hours(24) + seconds(1))}, kProtected, true,
       "vencimiento IDS no válido"},
      {"ends now", {lease("203.0.113.9", seconds(0))}, kProtected, true, "vencimiento IDS no válido"},
      {"gateway", {lease("192.0.2.1", seconds(10))}, kProtected, true, "IP protegida de consola, gateway o endpoint"},
      {"mapped gateway", {lease("::ffff:192.0.2.1", seconds(10))}, kProtected, true,
       "IP protegida de consola, gateway o endpoint"},
      {"mapped entry", {lease("192.0.2.1", seconds(10))}, {"::ffff:192.0.2.1"}, true,
       "IP protegida de consola, gateway o endpoint"},
      {"no inventory", {lease("203.0.113.9", seconds(10))}, {}, true, "sin inventario de exclusiones IDS"},
      {"bad entry", {lease("203.0.113.9", seconds(10))}, {"gateway"}, true, "exclusión IDS no válida"},
      {"loopback", {lease("127.0.0.1", seconds(10))}, kProtected, true, "IP IDS no utilizable"},
      {"zone", {lease("fe80::1%eth0", seconds(10))}, kProtected, true, "IP IDS no utilizable"},
      {"too many", tooMany, kProtected, true, "demasiados bloqueos IDS"},
      {"off with leases", {lease("203.0.113.9", seconds(10))}, kProtected, false, "bloqueos con IDS apagado"},
      {"bad lease while off", {lease("127.0.0.1", seconds(10))}, kProtected, false, "IP IDS no utilizable"},
  };
  for (const Case& c : cases) {
    auto plan = IDSPlan("linux", c.enabled, c.leases, c.protectedIPs, kNow);
    if (c.error == nullptr) {
      EXPECT_THAT(plan, IsOk()) << c.name;
    } else {
      EXPECT_THAT(plan, IsErrorWith(std::string(c.error))) << c.name;
    }
  }
  // No leases are given, so the lease checks pass and the platform error is reached.
  EXPECT_THAT(IDSPlan("plan9", true, {}, {}, kNow), IsErrorWith("plataforma IDS no compatible: plan9"));
}

TEST(IDSPlanTest, OneLeasePerAddressTheLongest) {
  // In both pairs the shorter lease sorts first, because the digits 0 and 2 come before a colon.
  // The kept entry must therefore be extended by the later one: 60 s to 600 s, and 20 s to 30 s.
  const std::vector<IDSLease> leases = {lease("2001:db8::1:9", seconds(600)), lease("2001:db8:0::1:9", seconds(60)),
                                        lease("::ffff:203.0.113.9", seconds(30)), lease("203.0.113.9", seconds(20))};
  auto plan = IDSPlan("linux", true, leases, kProtected, kNow);
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT((*plan)[0].Input, ::testing::HasSubstr("elements = { 203.0.113.9 timeout 30s }"));
  EXPECT_THAT((*plan)[0].Input, ::testing::HasSubstr("elements = { 2001:db8::1:9 timeout 600s }"));
  auto windows = IDSPlan("windows", true, leases, kProtected, kNow);
  ASSERT_THAT(windows, IsOk());
  // One cleanup step, then a task and two rules for each of the two merged addresses.
  EXPECT_EQ(windows->size(), 1u + 3 * 2);
}

// A second, independent encoder to compare with. The script goes in on standard input, so its
// quotes and dollar signs need no escaping, and end='' keeps a newline out of the result.
std::string encodedByPython(const std::string& script) {
  base::RunOutput out = base::testing::RunTool(
      {"/usr/bin/python3", "-c",
       "import base64,sys; print(base64.b64encode(sys.stdin.read().encode('utf-16-le')).decode(), end='')"},
      script);
  EXPECT_TRUE(out.status);
  return out.out;
}

TEST(IDSPlanTest, EncodedCommandMatchesPython) {
  // The second script mixes one-unit characters such as ñ and € with the shield, U+1F6E1, which
  // lies above U+FFFF and takes the surrogate branch.
  for (std::string script : {std::string("Get-Date"), std::string("$x='ñandú €'; \"🛡\""), std::string()}) {
    EXPECT_EQ(encodedPS(script), encodedByPython(script)) << script;
  }
}

// Pins the full text of the four steps for one lease: cleanup, expiry task, inbound rule, outbound
// rule. The rules must stay behind the task that removes them.
TEST(IDSPlanTest, WindowsScripts) {
  const std::string name = "VantorAgent-IDS-d861b7e91033ebc1c1e8e7af";
  EXPECT_EQ(idsName("203.0.113.9"), name);
  // The half second is dropped: 09:07:01 plus 300.5 s appears as 09:12:01Z in the scripts below.
  auto plan = IDSPlan("windows", true, {lease("203.0.113.9", milliseconds(300500))}, kProtected, kNow);
  ASSERT_THAT(plan, IsOk());
  ASSERT_EQ(plan->size(), 4u);
  // No step may be best effort, since a skipped failure could leave a rule without its expiry
  // task.
  for (const Step& step : *plan) {
    EXPECT_EQ(step.Name, "powershell");
    EXPECT_FALSE(step.BestEffort);
    ASSERT_EQ(step.Args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(step.Args.begin(), step.Args.begin() + 3),
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  }
  EXPECT_EQ((*plan)[0].Args[3],
            "$ErrorActionPreference='Stop'; Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object { "
            "$_.Group -eq 'Sentrovane Agent IDS' } | Remove-NetFirewallRule; Get-ScheduledTask | Where-Object { "
            "$_.TaskPath -eq '\\SentrovaneIDS\\' } | Unregister-ScheduledTask -Confirm:$false");
  // The removal is kept in plain text here and encoded for the next check. It sets stop-on-error
  // itself, because it runs later in a PowerShell process of its own.
  const std::string removal =
      "$ErrorActionPreference='Stop'; Get-NetFirewallRule -PolicyStore PersistentStore | Where-Object { $_.Group "
      "-eq 'Sentrovane Agent IDS' -and $_.Name -like '" +
      name + "-*' } | Remove-NetFirewallRule; Unregister-ScheduledTask -TaskPath '\\SentrovaneIDS\\' -TaskName '" +
      name + "' -Confirm:$false";
  EXPECT_EQ((*plan)[1].Args[3],
            "$ErrorActionPreference='Stop'; $ts=New-Object -ComObject Schedule.Service; $ts.Connect(); try { "
            "$null=$ts.GetFolder('\\SentrovaneIDS') } catch { $null=$ts.GetFolder('\\').CreateFolder('SentrovaneIDS') "
            "}; $a=New-ScheduledTaskAction -Execute ($env:SystemRoot+'\\System32\\WindowsPowerShell\\v1.0\\powershell"
            ".exe') -Argument '-NoProfile -NonInteractive -EncodedCommand " +
                encodedByPython(removal) +
                "'; $t=New-ScheduledTaskTrigger -Once -At ([DateTimeOffset]::Parse('2024-03-05T09:12:01Z')."
                "LocalDateTime); $s=New-ScheduledTaskSettingsSet -StartWhenAvailable -AllowStartIfOnBatteries "
                "-DontStopIfGoingOnBatteries; Register-ScheduledTask -TaskPath '\\SentrovaneIDS\\' -TaskName '" +
                name + "' -Action $a -Trigger $t -Settings $s -User 'SYSTEM' -RunLevel Highest -Force | Out-Null");
  for (const char* direction : {"Inbound", "Outbound"}) {
    // Index 2 is the inbound and 3 the outbound rule. Doubled braces are fmt escapes for the
    // single ones in the script.
    EXPECT_EQ((*plan)[direction == std::string("Inbound") ? 2 : 3].Args[3],
              fmt::format("$ErrorActionPreference='Stop'; if ([DateTimeOffset]::Parse('2024-03-05T09:12:01Z')."
                          "UtcDateTime -le [DateTime]::UtcNow.AddSeconds(2)) {{ throw 'IDS lease expired before rule "
                          "creation' }}; New-NetFirewallRule -PolicyStore PersistentStore -Name '{0}-{1}' "
                          "-DisplayName '{0}-{1}' -Group 'Sentrovane Agent IDS' -RemoteAddress '203.0.113.9' "
                          "-Direction {1} -Action Block -Protocol Any -Profile Any -Enabled True",
                          name, direction));
  }
  // With no leases only the cleanup remains, and its text does not depend on the leases.
  EXPECT_EQ(Text(IDSPlan("windows", true, {}, {}, kNow)), PlanText({(*plan)[0]}));
}

TEST(ApplyIDSTest, DarwinNeedsPfOn) {
  const std::vector<IDSLease> leases = {lease("203.0.113.9", seconds(60))};
  // Answers the status query with a disabled pf and anything else with empty output.
  testing::ScriptedRunner off([](const Step& step) {
    return StepOutput{.output = step.Args == std::vector<std::string>{"-s", "info"} ? "Status: Disabled\n" : ""};
  });
  EXPECT_THAT(ApplyIDS(base::Context(), off, "darwin", true, leases, kProtected, kNow),
              IsErrorWith("IDS: pf apagado; no se instala bloqueo"));
  // The single step is the query itself, so no rule was loaded.
  EXPECT_EQ(off.Steps.size(), 1u);

  testing::ScriptedRunner on([](const Step&) { return StepOutput{.output = "Status: Enabled for 1 days\n"}; });
  EXPECT_THAT(ApplyIDS(base::Context(), on, "darwin", true, leases, kProtected, kNow), IsOk());
  // The query must come first and the unchanged plan after it.
  EXPECT_EQ(PlanText(on.Steps), "pfctl [-s] [info]\n" + Text(IDSPlan("darwin", true, leases, kProtected, kNow)));

  // Without leases pf is not queried, and the anchor is still loaded empty, so blocks can be
  // cleared whatever state pf is in.
  testing::ScriptedRunner unread;
  EXPECT_THAT(ApplyIDS(base::Context(), unread, "darwin", true, {}, kProtected, kNow), IsOk());
  EXPECT_EQ(PlanText(unread.Steps), "pfctl [-a] [com.apple/vantor.ids] [-f] [-]\n");
}

TEST(ApplyIDSTest, WindowsNeedsThreeProfilesOn) {
  const std::vector<IDSLease> leases = {lease("203.0.113.9", seconds(60))};
  struct Case {
    const char* profiles;
    const char* error;
  };
  // All three on is accepted. Two profiles, though both on, fail because the third is unknown, and
  // one profile off among three is enough to refuse.
  const Case cases[] = {
      {R"([{"name":"Domain","enabled":true},{"name":"Private","enabled":true},{"name":"Public","enabled":true}])",
       nullptr},
      {R"([{"name":"Domain","enabled":true},{"name":"Private","enabled":true}])",
       "IDS: no se pudo verificar los tres perfiles de firewall"},
      {R"([{"name":"Domain","enabled":true},{"name":"Private","enabled":false},{"name":"Public","enabled":true}])",
       "IDS: firewall apagado en un perfil; no se instala bloqueo"},
  };
  for (const Case& c : cases) {
    // The same JSON answers all steps, but only the reply to the first, the profile query, is
    // parsed.
    testing::ScriptedRunner runner([&](const Step&) { return StepOutput{.output = c.profiles}; });
    auto applied = ApplyIDS(base::Context(), runner, "windows", true, leases, kProtected, kNow);
    if (c.error == nullptr) {
      EXPECT_THAT(applied, IsOk());
      // One query, then the four steps of a single lease.
      EXPECT_EQ(runner.Steps.size(), 1u + 4u);
      EXPECT_THAT(runner.Steps[0].Args.back(), ::testing::HasSubstr("Get-NetFirewallProfile | ForEach-Object"));
    } else {
      EXPECT_THAT(applied, IsErrorWith(std::string(c.error)));
      EXPECT_EQ(runner.Steps.size(), 1u);
    }
  }
}

// A dry run gives the firewall query no usable answer, so applying leases fails closed on both
// platforms and records nothing. Without leases no query is made, and the Windows cleanup is
// recorded as the one step.
TEST(ApplyIDSTest, RecordingRunner) {
  DryRunner empty;
  EXPECT_THAT(ApplyIDS(base::Context(), empty, "windows", true, {}, {}, kNow), IsOk());
  EXPECT_EQ(empty.Steps.size(), 1u);
  for (const char* platform : {"darwin", "windows"}) {
    DryRunner dry;
    EXPECT_FALSE(ApplyIDS(base::Context(), dry, platform, true, {lease("203.0.113.9", seconds(60))}, kProtected, kNow));
    EXPECT_TRUE(dry.Steps.empty()) << platform;
  }
}

}  // namespace
}  // namespace enforce
