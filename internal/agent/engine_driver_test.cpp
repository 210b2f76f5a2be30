// The engine driver: when the engine is built and replaced, its health text,
// and the on-access settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/agent/agent_testing.h"
#include "internal/base/channel.h"
#include "internal/base/testing/tools.h"
#include "internal/definitions/definitions.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using testing::upper;

// Each test gets a fresh agent in its own temporary directory, with a policy already in place.
// Tests edit that policy and then call the agent's sync methods by hand, so nothing takes effect
// until the call.
class EngineDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  }
  // Dereferences the optional policy, so it must not be called after a test has reset
  // State.Policy.
  protocol::PolicyDocument& policy() { return agent_->State.Policy->Document; }
  const std::string& module(const std::string& key) const { return agent_->modules().at(key); }

  // Declared before the agent so that it is destroyed after it: the directory outlives whatever
  // the agent still does with its files.
  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(EngineDriverTest, BuiltWhileTheEngineOrTheDownloadHoldWantsIt) {
  struct Case {
    std::string mode, hold;
    bool built;
    // The mode word expected in the health text. It differs from mode when the policy leaves that
    // empty: mode "" with hold "report" builds the engine, yet the text says "off".
    std::string modeWord;
  };
  const std::vector<Case> cases = {
      {"", "", false, ""},          {"off", "off", false, ""},     {"off", "block", true, "off"},
      {"", "report", true, "off"},  {"report", "", true, "report"}, {"enforce", "off", true, "enforce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.hold);
    // Both pointers are cleared because syncEngine keeps an engine that is already built, even
    // when the policy stops wanting one. Without this, a later case would pass on the engine of an
    // earlier one.
    agent_->baseEngine.reset();
    agent_->detector.reset();
    policy().Engine.Mode = c.mode;
    policy().Engine.SandboxHold = c.hold;
    agent_->syncEngine();
    ASSERT_EQ(agent_->detector != nullptr, c.built);
    if (!c.built) {
      EXPECT_EQ(module("engine"), "apagado");
      continue;
    }
    const engine::Engine& detector = *agent_->detector;
    // ScriptModel is left empty in all these cases, which reads as "report" at the end of the
    // text.
    EXPECT_EQ(module("engine"), fmt::format("activo: {}, reglas {} ({}), modelo {}, modelo de scripts en report",
                                            c.modeWord, detector.RulesVersion(), detector.ActiveRules(),
                                            detector.MLModel()));
    EXPECT_FALSE(detector.RulesVersion().empty());
    EXPECT_GT(detector.ActiveRules(), 0u);
    EXPECT_FALSE(detector.MLModel().empty());
  }
}

TEST_F(EngineDriverTest, DetectorReplacedWholeOnlyWhenTheScriptModelModeChanges) {
  policy().Engine.Mode = "report";
  struct Step {
    std::string word, mode;
    bool replaced;
  };
  // Replacement depends on the mode in effect, not on the policy's word. "otra cosa" is unknown
  // and falls back to "report", so it replaces the "off" detector; the empty word after it also
  // means "report" and keeps the same object.
  const std::vector<Step> steps = {
      {"", "report", true},          {"report", "report", false}, {"enforce", "enforce", true},
      {"enforce", "enforce", false}, {"off", "off", true},        {"otra cosa", "report", true},
      {"", "report", false},
  };
  std::shared_ptr<const engine::Engine> before;
  std::vector<std::shared_ptr<const engine::Engine>> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.word);
    policy().Engine.ScriptModel = step.word;
    // Null on the first step, where the base engine is still to be built; from the second step on
    // it must stay the same object.
    const std::shared_ptr<const engine::Engine> base = agent_->baseEngine;
    agent_->syncEngine();
    ASSERT_NE(agent_->detector, nullptr);
    if (base) EXPECT_EQ(agent_->baseEngine, base);  // built once
    EXPECT_EQ(agent_->detector->ScriptModelMode(), step.mode);
    EXPECT_THAT(module("engine"), ::testing::EndsWith("modelo de scripts en " + step.mode));
    // Comparing addresses is sound because before still owns the earlier detector, so a new one
    // can't be allocated in its place.
    if (before) EXPECT_EQ(agent_->detector != before, step.replaced);
    before = agent_->detector;
    // Keeps each detector alive, as a long scan would, so that its mode can be checked again after
    // the later replacements.
    held.push_back(before);
  }
  // Those a running scan may hold are never changed.
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(held[i]->ScriptModelMode(), steps[i].mode);
}

TEST_F(EngineDriverTest, DefinitionsTextAndStatusWithoutAPackage) {
  policy().Engine.Mode = "report";
  agent_->syncEngine();
  ASSERT_TRUE(agent_->State.Definitions.has_value());
  EXPECT_EQ(agent_->State.Definitions->Sequence, definitions::Embedded());
  EXPECT_EQ(agent_->State.Definitions->Source, "embedded");
  EXPECT_EQ(module("definitions"), agent_->definitionsModule());
  // The on-access settings must name the same definitions as the state, here the embedded ones.
  EXPECT_EQ(agent_->guardSettings().DefinitionsSequence, definitions::Embedded());
}

TEST_F(EngineDriverTest, GuardSettingsLowerCaseEveryPolicyHashList) {
  // The expected values are lower case, while the policy is given the upper-case form of two of
  // them. The restored hash goes into the state as it is.
  const std::string ioc(64, 'a'), app(64, 'b'), restored(64, 'c');
  policy().IOCs.SHA256 = {upper(ioc)};
  policy().Processes.Blocked = {"Malo"};
  policy().Exclusions.Paths = {"/tmp/*"};
  policy().Applications = {.Mode = "audit", .AllowedPaths = {"/Applications/*"}, .AllowedSHA256 = {upper(app)}};
  policy().Engine.Mode = "enforce";
  agent_->State.Restored = {restored};

  const onaccess::Settings settings = agent_->guardSettings();
  const std::set<std::string> guarded = agent_->protectedHashes();
  std::vector<std::string> allowed(guarded.begin(), guarded.end());
  // Order matters in the comparison with Allowed below: the protected hashes come first, in set
  // order, then the restored ones. Protected must not include the restored hash.
  allowed.push_back(restored);
  EXPECT_EQ(settings.Hashes, std::vector<std::string>{ioc});
  EXPECT_EQ(settings.Names, std::vector<std::string>{"Malo"});
  EXPECT_THAT(settings.Protected, ::testing::UnorderedElementsAreArray(guarded));
  EXPECT_EQ(settings.Exclusions, std::vector<std::string>{"/tmp/*"});
  EXPECT_EQ(settings.AppsMode, "audit");
  EXPECT_EQ(settings.AppPaths, std::vector<std::string>{"/Applications/*"});
  EXPECT_EQ(settings.AppHashes, std::vector<std::string>{app});
  EXPECT_EQ(settings.EngineMode, "enforce");
  EXPECT_EQ(settings.Allowed, allowed);
  EXPECT_EQ(settings.DefinitionsDir, dir_.Path("definitions"));

  // Without a policy, guardSettings returns before it reads the document, and the engine mode
  // falls back to "off".
  agent_->State.Policy.reset();
  EXPECT_EQ(agent_->guardSettings().EngineMode, "off");
}

TEST_F(EngineDriverTest, ALostMonitorIsStartedAgainByTheNextCycle) {
  policy().OnAccess.Mode = "exec";
  agent_->setLive(true);
  agent_->guardLost = true;
  agent_->checkGuard();
  // The flag is cleared by the attempt itself, even though the health text shows that no monitor
  // could run here.
  EXPECT_FALSE(agent_->guardLost);
  EXPECT_EQ(module("onaccess"), "no disponible en esta plataforma");

  agent_->State.Policy.reset();
  agent_->guardLost = true;
  agent_->checkGuard();
  EXPECT_TRUE(agent_->guardLost);  // waits for a policy
}

// The next finding the monitor delivered, or an empty one after 10 s.
onaccess::Finding nextFinding(const Agent& agent) {
  onaccess::Finding got;
  // Whichever comes first ends the wait. A receive that carries no value leaves got empty, so a
  // caller sees an empty Reason in that case as well as on a timeout.
  base::Select()
      .OnRecv(agent.findings, [&](std::optional<onaccess::Finding> finding) { got = finding.value_or(got); })
      .OnTimer(std::chrono::seconds(10), [] {})
      .Wait();
  return got;
}

// A running monitor (a stand-in guard child) gets fresh settings, its
// findings and counters reach the agent, and its end is reported as stopped.
TEST_F(EngineDriverTest, ARunningMonitorGetsSettingsReportsAndEnds) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  const std::string ioc(64, 'a');
  policy().OnAccess.Mode = "exec";
  policy().IOCs.SHA256 = {ioc};
  agent_->setLive(true);
  // Replaces only the launch: the config and settings the agent computed are still sent to the
  // child, and its reports come back through the agent's own callback.
  agent_->startGuard = [](const onaccess::Config& config, const onaccess::Settings& settings,
                          guard::ReportFunc report) {
    return guard::StartCommand({.argv = {"/usr/bin/python3", std::string(GUARD_TESTDATA_DIR) + "/echo_guard.py"}},
                               {.config = config, .settings = settings}, std::move(report));
  };
  agent_->syncGuard();
  ASSERT_NE(agent_->monitor, nullptr);
  EXPECT_EQ(module("onaccess"), "activo: exec");

  agent_->pushGuard();  // the stand-in answers with a hit, its counters and an error
  // Findings are read in the order the child sends them, so the hit has to be taken before the
  // "degraded" one.
  const onaccess::Finding hit = nextFinding(*agent_);
  EXPECT_EQ(hit.Reason, "indicator");
  // The child returns the policy's hash as the path, which proves that the pushed settings reached
  // it.
  EXPECT_EQ(hit.Path, ioc);
  EXPECT_EQ(nextFinding(*agent_).Reason, "degraded");
  // The agent's own losses are added to the health text: the 2 set here appears as "2 sin
  // revisar", beside the child's counts of 1 checked and 1 blocked.
  agent_->scanner->Stats.Overflow = 2;  // findings the agent dropped
  agent_->checkGuard();
  EXPECT_EQ(module("onaccess"), "activo: exec, 1 revisados, 1 bloqueados, 0 excluidos, 2 sin revisar");

  agent_->monitor->Close();
  agent_->checkGuard();
  const onaccess::Finding ended = nextFinding(*agent_);
  EXPECT_EQ(ended.Reason, "stopped");
  EXPECT_EQ(ended.Path, "el guardián terminó");
  // Pushing to a monitor that has ended is reported as another "stopped" finding, with a text in
  // Path, instead of being lost silently.
  agent_->pushGuard();
  const onaccess::Finding refused = nextFinding(*agent_);
  EXPECT_EQ(refused.Reason, "stopped");
  EXPECT_NE(refused.Path, "");

  // Until the finding is handled the agent keeps the dead monitor. Handling it drops the pointer
  // and sets the flag that lets a later checkGuard start a new one.
  agent_->handleFinding(base::Context(), ended);
  EXPECT_EQ(agent_->monitor, nullptr);
  EXPECT_TRUE(agent_->guardLost);
}

}  // namespace
}  // namespace agent
