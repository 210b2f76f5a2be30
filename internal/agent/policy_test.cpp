/*
 * Applies policies to an offline agent whose runner answers from a script, then checks the
 * commands that were run, the text of each module and the saved state. The agent keeps what it
 * remembers from one applyPolicy to the next, so most tests apply a policy, change one thing and
 * apply again, comparing the runner's growing list of steps. FakeMac plays the macOS tools and can
 * be told to fail through a pointer shared with the test. The last tests cover the shield
 * overrides and the clean-up, including what the clean-up must leave alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/enforce/systemfw.h"

namespace agent {
namespace {

using base::testing::IsOk;
using enforce::Step;
using enforce::StepOutput;
using enforce::testing::ScriptedRunner;
using protocol::FirewallRule;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const FirewallRule kPortRule{.Direction = "in", .Action = "deny", .Protocol = "tcp", .Port = 23};
const FirewallRule kAppRule{.App = "/Applications/Chat.app", .Direction = "in", .Action = "block"};

size_t count(const std::vector<Step>& steps, const std::function<bool(const Step&)>& match) {
  return std::count_if(steps.begin(), steps.end(), match);
}
// Matches on the script's text as well as the tool, so nft steps that serve something else are not
// counted.
bool isPortPlan(const Step& step) {
  return step.Name == "nft" && step.Input.find("vantor_policy") != std::string::npos;
}
// The check for empty arguments comes first because steps without any, which may be in the list,
// have no Args[0].
bool isBlockApp(const Step& step) { return !step.Args.empty() && step.Args[0] == "--blockapp"; }

// The macOS tools as a scripted runner sees them: pf, and socketfilterfw
// with the Application Firewall on.
struct FakeMac {
  // Makes only the changes to applications fail; the queries are still answered. The runner's
  // lambda holds the same object, so a test can flip this between two applications of the policy.
  bool failApps = false;
  StepOutput operator()(const Step& step) {
    // The agent reads its pf token from this output, which is why a test expects "7" in PFTokens.
    if (step.Name == "pfctl" && step.Args == std::vector<std::string>{"-E"}) return {.output = "Token : 7\n"};
    if (step.Name == "pfctl" && step.Args == std::vector<std::string>{"-s", "info"})
      return {.output = "Status: Enabled"};
    // Any other tool, pfctl with other arguments included, succeeds with no output.
    if (step.Name != enforce::SocketFilterPath() || step.Args.empty()) return {};
    const std::string& option = step.Args[0];
    if (option == "--getglobalstate") return {.output = "Firewall is enabled. (State = 1)"};
    // The application is unknown to the firewall before the policy names it, so applying the rule
    // has to add it and then block it.
    if (option == "--getappblocked") return {.output = "The application is not part of the firewall"};
    if (option == "--getallowsigned") return {.output = "Automatically allow built-in signed software DISABLED."};
    if (option == "--getblockall" || option == "--getstealthmode") return {.output = "disabled"};
    if (failApps && (option == "--add" || option == "--blockapp"))
      return {.status = base::Fail("socketfilterfw: falla")};
    return {};
  }
};

class PolicyTest : public ::testing::Test {
 protected:
  // The policy is almost empty: each test fills in only the settings it needs through document().
  std::unique_ptr<Agent> make(std::string platform, std::shared_ptr<enforce::Runner> runner) {
    auto agent = testing::offlineAgent(dir_, std::move(runner), std::move(platform));
    agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    return agent;
  }
  protocol::PolicyDocument& document(Agent& agent) { return agent.State.Policy->Document; }
  std::string module(const Agent& agent, const std::string& key) {
    const auto found = agent.modules().find(key);
    // Tells a module that has no entry from one whose text is empty.
    return found == agent.modules().end() ? "<none>" : found->second;
  }

  base::testing::TempDir dir_;
};

TEST_F(PolicyTest, SamePolicyTwiceRunsPortRulesTwiceAndOnceStepsOnce) {
  auto runner = std::make_shared<ScriptedRunner>();
  auto agent = make("linux", runner);
  document(*agent).Firewall.Rules = {kPortRule};
  document(*agent).Firewall.System = true;
  document(*agent).Devices.USBStorage = "block";
  agent->applyPolicy(base::Context());
  const std::vector<Step> first = runner->Steps;
  agent->applyPolicy(base::Context());
  // The runner keeps a single list for both applications, so the second one's steps are what
  // follows the first one's.
  const std::vector<Step> second(runner->Steps.begin() + first.size(), runner->Steps.end());

  EXPECT_EQ(count(first, isPortPlan), 1u);
  EXPECT_EQ(count(second, isPortPlan), 1u);
  EXPECT_GT(first.size(), second.size());  // the USB plan ran the first time only
  // The second time only the port plan: the same steps the first one began with.
  ASSERT_LE(second.size(), first.size());
  // The port plan comes first in applyPolicy, so the steps of the second application must equal
  // the beginning of the first. This also shows that the plan does not vary between runs.
  EXPECT_EQ(second, std::vector<Step>(first.begin(), first.begin() + second.size()));
  for (const Step& step : second) EXPECT_EQ(step.Name, "nft");
  EXPECT_EQ(module(*agent, "firewall"), "activo");
  EXPECT_EQ(module(*agent, "usb"), "activo");
  // The missing system firewall has text of its own but is no error, which is why "firewall" above
  // can be "activo".
  EXPECT_EQ(module(*agent, "systemfw"), "no disponible: firewall del sistema no disponible en esta plataforma");
}

TEST_F(PolicyTest, ApplicationFirewallRerunsAfterFailureAndNotForPortChanges) {
  auto mac = std::make_shared<FakeMac>();
  mac->failApps = true;
  auto runner = std::make_shared<ScriptedRunner>([mac](const Step& step) { return (*mac)(step); });
  auto agent = make("darwin", runner);
  document(*agent).Firewall.Rules = {kAppRule};
  // Counts over the whole test and is not reset, so each expectation below is a running total.
  const auto blocks = [&] { return count(runner->Steps, isBlockApp); };

  agent->applyPolicy(base::Context());
  EXPECT_THAT(module(*agent, "firewall"), StartsWith("error: "));
  ASSERT_FALSE(agent->State.Pending.empty());
  const protocol::Event& last = agent->State.Pending.back();
  EXPECT_EQ(last.Kind, "module.error");
  EXPECT_EQ(last.Summary, "No se pudo aplicar firewall");
  EXPECT_EQ(last.Severity, "low");

  mac->failApps = false;
  agent->applyPolicy(base::Context());  // failed before: runs again
  // The policy is the same as in the failed run; it runs again because a failed step is not
  // remembered. The total is 1, not 2, because the failed run stopped at --add and did not reach
  // --blockapp.
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(module(*agent, "firewall"), "activo");
  agent->applyPolicy(base::Context());
  EXPECT_EQ(blocks(), 1u);

  // The application rules are still {Chat}, so their step is skipped. The port rule does make the
  // agent take a hold on pf, whose token is checked below.
  document(*agent).Firewall.Rules = {kAppRule, kPortRule};  // a port rule only
  agent->applyPolicy(base::Context());
  EXPECT_EQ(blocks(), 1u);
  EXPECT_EQ(agent->State.PFTokens.at("policy"), "7");

  FirewallRule other = kAppRule;
  other.App = "/Applications/Other.app";
  document(*agent).Firewall.Rules = {kAppRule, other, kPortRule};
  agent->applyPolicy(base::Context());
  // The list of applications changed, so the step runs for the whole list: Chat again and Other
  // for the first time, 1 + 2 = 3.
  EXPECT_EQ(blocks(), 3u);
}

TEST_F(PolicyTest, SystemFirewallSnapshotTakenOnceAndRestored) {
  auto mac = std::make_shared<FakeMac>();
  auto runner = std::make_shared<ScriptedRunner>([mac](const Step& step) { return (*mac)(step); });
  auto agent = make("darwin", runner);
  document(*agent).Firewall.System = true;
  agent->applyPolicy(base::Context());
  EXPECT_EQ(module(*agent, "systemfw"), "activo: firewall del sistema");
  ASSERT_TRUE(agent->State.SystemFirewall.has_value());
  // Read from the "State = 1" that FakeMac answers, so the snapshot records the firewall as it was
  // before the policy.
  EXPECT_TRUE(agent->State.SystemFirewall->Mac->Enabled);
  // Read back from disk, since a snapshot that lived only in memory would be lost in a restart.
  auto saved = Load(dir_.Path("state.json"));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->SystemFirewall, agent->State.SystemFirewall);

  document(*agent).Firewall.System = false;
  agent->applyPolicy(base::Context());
  EXPECT_EQ(module(*agent, "systemfw"), "apagado");
  // A successful restore uses the snapshot up, in memory here and in the saved file below.
  // Switching on again would take a new one.
  EXPECT_FALSE(agent->State.SystemFirewall.has_value());
  saved = Load(dir_.Path("state.json"));
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->SystemFirewall.has_value());
}

TEST_F(PolicyTest, SystemFirewallDryRunAndOffWithoutSnapshot) {
  auto runner = std::make_shared<enforce::DryRunner>();
  auto agent = make("darwin", runner);
  document(*agent).Firewall.System = true;
  agent->applyPolicy(base::Context());
  EXPECT_EQ(module(*agent, "systemfw"), "simulado: firewall del sistema");
  EXPECT_FALSE(agent->State.SystemFirewall.has_value());
  // Not even a --get query is run: the step leaves before it reads the current settings.
  EXPECT_EQ(count(runner->Steps, [](const Step& s) { return s.Name == enforce::SocketFilterPath(); }), 0u);

  // Switching off with no snapshot has nothing to restore, so the second count is zero as well.
  document(*agent).Firewall.System = false;
  agent->applyPolicy(base::Context());
  EXPECT_EQ(module(*agent, "systemfw"), "apagado");
  EXPECT_EQ(count(runner->Steps, [](const Step& s) { return s.Name == enforce::SocketFilterPath(); }), 0u);
}

TEST_F(PolicyTest, SnapshotThatCannotBeSavedLeavesTheFirewallUnchanged) {
  auto mac = std::make_shared<FakeMac>();
  auto runner = std::make_shared<ScriptedRunner>([mac](const Step& step) { return (*mac)(step); });
  auto agent = make("darwin", runner);
  dir_.Write("blocker", "");
  // "blocker" is a plain file, so nothing can be created beneath it and each save fails.
  agent->StatePath = dir_.Path("blocker") + "/state.json";  // its folder cannot be made
  document(*agent).Firewall.System = true;
  agent->applyPolicy(base::Context());
  EXPECT_FALSE(agent->State.SystemFirewall.has_value());
  EXPECT_THAT(module(*agent, "firewall"), StartsWith("error: "));
  for (const Step& step : runner->Steps) {
    // Reading the settings is allowed, changing them is not: the save fails before the plan is
    // applied.
    if (step.Name == enforce::SocketFilterPath()) EXPECT_THAT(step.Args[0], StartsWith("--get"));
  }
  // Tried again at the next application.
  agent->StatePath = dir_.Path("state.json");
  // The policy has not changed. The step runs again only because its failure was not remembered,
  // and this time the snapshot can be saved.
  agent->applyPolicy(base::Context());
  EXPECT_EQ(module(*agent, "systemfw"), "activo: firewall del sistema");
}

TEST_F(PolicyTest, RansomwareFolders) {
  auto agent = make("linux", std::make_shared<ScriptedRunner>());
  struct Case {
    std::optional<bool> enabled;
    std::vector<std::string> dirs;
    std::string text;
  };
  // A value for Enabled decides first: true without folders still gives one by default, and false
  // wins over a listed folder. With no value the list decides, so three folders mean on and none
  // means off.
  for (const Case& c : std::vector<Case>{{true, {}, "activo: señuelos en 1 carpetas"},
                                         {true, {"/a", "/b"}, "activo: señuelos en 2 carpetas"},
                                         {false, {"/a"}, "apagado"},
                                         {std::nullopt, {}, "apagado"},
                                         {std::nullopt, {"/a", "/b", "/c"}, "activo: señuelos en 3 carpetas"}}) {
    document(*agent).Ransomware.Enabled = c.enabled;
    document(*agent).Ransomware.CanaryDirs = base::Slice<std::string>(c.dirs.begin(), c.dirs.end());
    agent->applyPolicy(base::Context());
    EXPECT_EQ(module(*agent, "ransomware"), c.text);
  }
}

TEST_F(PolicyTest, NoPolicyChangesNothing) {
  auto runner = std::make_shared<ScriptedRunner>();
  // Built without make(), which would give the agent a policy.
  auto agent = testing::offlineAgent(dir_, runner, "linux");
  agent->applyPolicy(base::Context());
  EXPECT_TRUE(runner->Steps.empty());
  EXPECT_TRUE(agent->modules().empty());
}

TEST(OverlayShieldsTest, OnlyUnderAdminsWithOverrides) {
  protocol::LocalPolicy overrides;
  overrides.Devices.USBStorage = "block";
  // Four control words, each with and without overrides. Of the eight combinations only "admins"
  // with overrides changes "allow" to "block"; "Admins" shows that case matters.
  for (const std::string& control : {"admins", "none", "", "Admins"}) {
    for (const bool withOverrides : {true, false}) {
      State state;
      state.Policy = protocol::Policy{.Kind = "policy", .Version = 2};
      state.Policy->Document.LocalControl = control;
      state.Policy->Document.Devices.USBStorage = "allow";
      if (withOverrides) state.ShieldOverrides = overrides;
      overlayShields(state, "darwin");
      const bool laid = control == "admins" && withOverrides;
      EXPECT_EQ(state.Policy->Document.Devices.USBStorage, laid ? "block" : "allow") << control << withOverrides;
    }
  }
  State empty;
  empty.ShieldOverrides = overrides;
  overlayShields(empty, "darwin");
  // Overrides alone must not bring a policy into being.
  EXPECT_FALSE(empty.Policy.has_value());
}

TEST(CleanupTest, EveryStepRunsAndUnchangedDecoysGo) {
  base::testing::TempDir dir;
  // Every command fails, which shows that a failed step does not keep the later ones from running.
  auto runner = std::make_shared<ScriptedRunner>(
      [](const Step& step) { return StepOutput{.status = base::Fail(step.Name + ": falla")}; });
  auto agent = testing::offlineAgent(dir, runner, "linux");
  agent->State.Isolated = true;
  dir.Mkdir("a");
  dir.Mkdir("b");
  (void)agent->State.Canaries.Check({dir.Path("a"), dir.Path("b")});
  const std::string changed = dir.Path("b") + "/" + detect::kDecoyName;
  const std::string unchanged = dir.Path("a") + "/" + detect::kDecoyName;
  ASSERT_TRUE(std::filesystem::exists(unchanged));
  // Overwrites one decoy after its hash was recorded. Remove deletes only decoys whose content
  // still matches, so the one in "a" goes and this one stays.
  dir.Write("b/" + std::string(detect::kDecoyName), "cifrado");

  base::Status cleaned = agent->Cleanup(base::Context());
  ASSERT_FALSE(cleaned);
  // Port rules, hosts file (missing here) and USB fail; the others have nothing to undo.
  const std::string text = cleaned.error().message();
  // Three errors on three lines make two line breaks.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("nft: falla"));
  EXPECT_THAT(text, HasSubstr("hosts"));
  EXPECT_FALSE(std::filesystem::exists(unchanged));
  EXPECT_TRUE(std::filesystem::exists(changed));
  EXPECT_TRUE(agent->State.Canaries.Hashes.empty());
  // Cleanup undoes the policy only; isolation is left as it was.
  EXPECT_TRUE(agent->State.Isolated);
  // With no snapshot to restore and no application rule to undo, no step had a reason to save the
  // state.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("state.json")));
}

TEST(CleanupTest, DarwinUndoesSnapshotsAndPFReference) {
  base::testing::TempDir dir;
  auto mac = std::make_shared<FakeMac>();
  auto runner = std::make_shared<ScriptedRunner>([mac](const Step& step) { return (*mac)(step); });
  auto agent = testing::offlineAgent(dir, runner, "darwin");
  // Two holds on pf with different tokens. Only that of the policy may be released, or the
  // clean-up would take pf away from an isolation still in force.
  agent->State.PFTokens = {{"policy", "7"}, {"isolate", "8"}};
  agent->State.SystemFirewall = enforce::SystemFirewall{.Platform = "darwin", .Mac = enforce::MacFirewall{}};
  agent->State.ApplicationFirewall = {enforce::AppFirewallSnapshot{.App = "/Applications/Chat.app"}};
  // The hosts file must exist, because a missing one is an error, as the test above shows.
  dir.Write("hosts", "127.0.0.1 localhost\n");
  ASSERT_THAT(agent->Cleanup(base::Context()), IsOk());
  EXPECT_FALSE(agent->State.SystemFirewall.has_value());
  EXPECT_TRUE(agent->State.ApplicationFirewall.empty());
  EXPECT_FALSE(agent->State.PFTokens.contains("policy"));
  EXPECT_EQ(agent->State.PFTokens.at("isolate"), "8");
  // The hold is given back to pf itself with -X and its token, once, and not merely forgotten in
  // State.
  EXPECT_EQ(count(runner->Steps, [](const Step& s) { return s.Args == std::vector<std::string>{"-X", "7"}; }), 1u);
}

}  // namespace
}  // namespace agent
