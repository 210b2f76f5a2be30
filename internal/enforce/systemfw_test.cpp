/*
 * Checks the firewall code at three levels: the pure text parsers, the plans compared as text, and
 * full reads through a runner. The macOS reads run a fake socketfilterfw script with a real
 * ExecRunner, so the process handling and the parsing are tested together, and the recorded calls
 * show which options were asked and in what order. The Windows reads use a scripted runner that
 * returns JSON. DryRunner stands for a runner that can't answer queries. Expected messages and
 * command lines are written out in full, so a change of wording in the code must be made here too.
 */
#include "internal/enforce/systemfw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;

// Written out instead of taken from SocketFilterPath(), so a changed default path makes the plan
// tests fail.
constexpr char kSocketFilter[] = "/usr/libexec/ApplicationFirewall/socketfilterfw";

TEST(OnTest, Answers) {
  // The pairs probe both ways to be on: "enabled" without "disabled" anywhere in the text, or an
  // ending of " on" after trimming. Case is ignored. "  ON  " is false because trimming also takes
  // away the space that must come before the word.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Firewall is enabled. (State = 1)", true},
      {"Firewall stealth mode is on", true},
      {"Block all DISABLED! ", false},
      {"Automatically allow downloaded signed software ENABLED.", true},
      {"enabled but disabled", false},
      {"Stealth mode enabled\n", true},
      {"Firewall stealth mode is off", false},
      {"  ON  ", false},
      {" x oN\n", true},
      {"on", false},
      {"", false},
      {"mode is\ton", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(on(text), want) << text;
}

TEST(ParseMacFirewallTest, Cases) {
  const std::string signed_text =
      "Automatically allow built-in signed software ENABLED.\n"
      "Automatically allow downloaded signed software DISABLED.\n";
  // State 2 must count as enabled just like state 1.
  auto settings = ParseMacFirewall("Firewall is enabled. (State = 2)\n", signed_text,
                                   "Firewall has block all state set to disabled.", "Firewall stealth mode is on");
  ASSERT_THAT(settings, IsOk());
  // BlockAll is left out and therefore expected false: its answer ends in "disabled." and holds no
  // "enabled".
  EXPECT_EQ(*settings, (MacFirewall{.Enabled = true, .SignedBuilt = true, .SignedApps = false, .Stealth = true}));

  // The empty second answer leaves both signed settings false, and "off" does the same for
  // stealth, so only BlockAll is set, even though the firewall itself is off.
  settings = ParseMacFirewall("Firewall is disabled. (State = 0)", "", "Block all ENABLED!", "off");
  ASSERT_THAT(settings, IsOk());
  EXPECT_EQ(*settings, (MacFirewall{.BlockAll = true}));

  // A later line overrides an earlier one.
  settings = ParseMacFirewall("(State = 1)",
                              "built-in signed ENABLED\nBuilt-In signed DISABLED\ndownloaded signed is on", "", "");
  ASSERT_THAT(settings, IsOk());
  // SignedBuilt is false because the second built-in line says DISABLED; its "Built-In" spelling
  // matches since lines are lowercased first. SignedApps is true through the " on" ending.
  EXPECT_EQ(*settings, (MacFirewall{.Enabled = true, .SignedApps = true}));

  // Without a state number the word "enabled" isn't enough. The error quotes the answer with its
  // outer spaces and newline trimmed.
  EXPECT_THAT(ParseMacFirewall("  Firewall is enabled.\n", "", "", ""),
              IsErrorWith("estado del Application Firewall desconocido: \"Firewall is enabled.\""));
}

TEST(SystemFirewallPlanTest, Darwin) {
  auto plan = SystemFirewallOnPlan("darwin");
  ASSERT_THAT(plan, IsOk());
  const std::string tool = kSocketFilter;
  // The order matters as much as the values: the global state must be the last line.
  EXPECT_EQ(testing::PlanText(*plan), tool + " [--setblockall] [off]\n" + tool + " [--setstealthmode] [off]\n" + tool +
                                          " [--setallowsigned] [on]\n" + tool + " [--setallowsignedapp] [on]\n" +
                                          tool + " [--setglobalstate] [on]\n");
  // Settings not named here are false, and a restore writes them as "off" instead of skipping
  // them. That includes the global state, so this plan ends by switching the firewall off.
  auto restore = SystemFirewallRestorePlan({.Platform = "darwin", .Mac = MacFirewall{.BlockAll = true, .Stealth = true}});
  ASSERT_THAT(restore, IsOk());
  EXPECT_EQ(testing::PlanText(*restore), tool + " [--setblockall] [on]\n" + tool + " [--setstealthmode] [on]\n" +
                                             tool + " [--setallowsigned] [off]\n" + tool +
                                             " [--setallowsignedapp] [off]\n" + tool + " [--setglobalstate] [off]\n");
  // The platform alone isn't enough; a darwin snapshot must carry its Mac settings.
  EXPECT_THAT(SystemFirewallRestorePlan({.Platform = "darwin"}), IsErrorWith("instantánea sin datos de macOS"));
}

TEST(SystemFirewallPlanTest, Windows) {
  auto plan = SystemFirewallOnPlan("windows");
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(testing::PlanText(*plan),
            "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'; "
            "Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True]\n");
  // Each profile gives one step, in snapshot order. Only the enabled flag reaches the command; the
  // inbound and outbound actions don't appear in it.
  auto restore = SystemFirewallRestorePlan(
      {.Platform = "windows", .Windows = {{"Domain", true, "Block", "Allow"}, {"Public", false, "Allow", "Allow"}}});
  ASSERT_THAT(restore, IsOk());
  EXPECT_EQ(testing::PlanText(*restore),
            "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'; "
            "Set-NetFirewallProfile -Name Domain -Enabled True]\n"
            "powershell [-NoProfile] [-NonInteractive] [-Command] [$ErrorActionPreference='Stop'; "
            "Set-NetFirewallProfile -Name Public -Enabled False]\n");
  // A Windows snapshot without profiles gives an empty plan, not an error, unlike a darwin
  // snapshot without settings.
  EXPECT_EQ(SystemFirewallRestorePlan({.Platform = "windows"}), base::Result<Plan>(Plan{}));
  // The valid first profile doesn't save the plan: the quote in the second name makes the whole
  // call fail.
  EXPECT_THAT(SystemFirewallRestorePlan({.Platform = "windows", .Windows = {{"Domain"}, {"Public'; x"}}}),
              IsErrorWith("perfil no válido: \"Public'; x\""));
}

TEST(SystemFirewallPlanTest, OtherPlatformsHaveNone) {
  for (std::string platform : {"linux", "plan9", ""}) {
    auto on_plan = SystemFirewallOnPlan(platform);
    ASSERT_FALSE(on_plan);
    EXPECT_TRUE(on_plan.error().Is(ErrNoSystemFirewall()));
    // Mac is filled in on purpose, to show that the platform string decides and not which data is
    // present.
    auto restore = SystemFirewallRestorePlan({.Platform = platform, .Mac = MacFirewall{}});
    ASSERT_FALSE(restore);
    EXPECT_TRUE(restore.error().Is(ErrNoSystemFirewall()));
    // DryRunner refuses queries with a different error, so getting ErrNoSystemFirewall shows that
    // the platform is rejected before anything is asked.
    DryRunner dry;
    auto read = ReadSystemFirewall(base::Context(), dry, platform);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(ErrNoSystemFirewall()));
  }
  EXPECT_EQ(ErrNoSystemFirewall().message(), "firewall del sistema no disponible en esta plataforma");
}

TEST(ReadSystemFirewallTest, DarwinThroughFakeTool) {
  testing::FakeTools tools;
  // The script answers by its first argument, as the real tool does, with one reply for each
  // option that the read asks for.
  testing::FakeSocketFilter fake(tools, R"(case "$1" in
  --getglobalstate) echo 'Firewall is enabled. (State = 1)' ;;
  --getallowsigned) printf 'Automatically allow built-in signed software ENABLED.\nAutomatically allow downloaded signed software DISABLED.\n' ;;
  --getblockall) echo 'Firewall has block all state set to disabled.' ;;
  --getstealthmode) echo 'Firewall stealth mode is on' ;;
esac)");
  ExecRunner runner;
  auto read = ReadSystemFirewall(base::Context(), runner, "darwin");
  ASSERT_THAT(read, IsOk());
  // BlockAll and SignedApps are left out because the fake reports both as disabled.
  EXPECT_EQ(*read, (SystemFirewall{.Platform = "darwin",
                                   .Mac = MacFirewall{.Enabled = true, .SignedBuilt = true, .Stealth = true}}));
  // One call for each option, in the order in which the answers are handed to the parser.
  EXPECT_EQ(tools.calls(),
            "socketfilterfw --getglobalstate\nsocketfilterfw --getallowsigned\nsocketfilterfw --getblockall\n"
            "socketfilterfw --getstealthmode\n");
}

TEST(ReadSystemFirewallTest, DarwinFailures) {
  testing::FakeTools tools;
  {
    // Only the second query fails. The other options would get a valid state line, so the error
    // can come from nowhere else.
    testing::FakeSocketFilter fake(tools, "[ \"$1\" = --getallowsigned ] && { echo denied; exit 1; }\necho '(State = 1)'");
    ExecRunner runner;
    auto read = ReadSystemFirewall(base::Context(), runner, "darwin");
    ASSERT_FALSE(read);
    // The message starts with the path the tool was run by, so only its end is compared.
    EXPECT_THAT(read.error().message(), ::testing::EndsWith("socketfilterfw: estado de salida 1: denied"));
    // The list stops after the failed call: the last two options are never asked.
    EXPECT_EQ(tools.calls(), "socketfilterfw --getglobalstate\nsocketfilterfw --getallowsigned\n");
  }
  DryRunner dry;
  EXPECT_THAT(ReadSystemFirewall(base::Context(), dry, "darwin"),
              IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
  EXPECT_THAT(ReadSystemFirewall(base::Context(), dry, "windows"),
              IsErrorWith("el ejecutor no permite consultar el estado del firewall"));
}

TEST(ReadSystemFirewallTest, Windows) {
  testing::ScriptedRunner runner([](const Step&) {
    // The second profile's outbound value "x" is not a known action and is expected back as
    // "NotConfigured".
    return StepOutput{.output = R"([{"name":"Domain","enabled":true,"inbound":"Block","outbound":"Allow"},)"
                                R"({"name":"Private","enabled":false,"inbound":"NotConfigured","outbound":"x"}])"};
  });
  auto read = ReadSystemFirewall(base::Context(), runner, "windows");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, (SystemFirewall{.Platform = "windows",
                                   .Windows = {{"Domain", true, "Block", "Allow"},
                                               {"Private", false, "NotConfigured", "NotConfigured"}}}));
  ASSERT_EQ(runner.Steps.size(), 1u);
  // The last argument is the script that follows -Command; it names the JSON fields that the
  // parser looks for.
  EXPECT_EQ(runner.Steps[0].Args.back(),
            "Get-NetFirewallProfile | ForEach-Object { [pscustomobject]@{ name = \"$($_.Name)\"; enabled = "
            "[bool]$_.Enabled; inbound = \"$($_.DefaultInboundAction)\"; outbound = \"$($_.DefaultOutboundAction)\" } "
            "} | ConvertTo-Json -Compress");

  // ConvertTo-Json prints a bare object when there is just one item, so this answer has no array
  // around it. The error is about the name "Work", not about the shape.
  testing::ScriptedRunner odd([](const Step&) { return StepOutput{.output = R"({"name":"Work"})"}; });
  EXPECT_THAT(ReadSystemFirewall(base::Context(), odd, "windows"),
              IsErrorWith("perfil del firewall desconocido \"Work\""));
}

}  // namespace
}  // namespace enforce
