// The App Control driver: the deny list's records of indicator matches, its
// deployment through recording hooks under "windows", and its lack of effect
// on other platforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "internal/agent/agent_testing.h"
#include "internal/appcontrol/platform.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using base::json::Value;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using namespace std::chrono_literals;

// The PE programs made by mingw-w64 for the App Control package's tests.
std::string peFixture(const std::string& name) {
  // The fixtures belong to a sibling package, so the path climbs two levels from this package's
  // test data.
  return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/../../appcontrol/testdata/" + name);
}

std::string sha256Hex(const std::string& bytes) { return base::HexEncode(base::Sha256(bytes)); }

std::string detail(const base::Map<Value>& details) {
  auto found = details.find("appControl");
  return found == details.end() ? "<none>" : found->second.text();
}

// Hooks that record their calls and fail while failWith is set.
struct recordingHooks {
  std::vector<std::string> calls;     // "deploy" or "remove"
  std::vector<std::string> policies;  // the deployed documents
  // Read at each call, so a test can set or clear it after the hooks were handed to the agent.
  std::optional<base::Error> failWith;
  appcontrol::Platform Platform() {
    // Both lambdas hold this, so the struct must stay in place and outlive each agent that was
    // given its hooks.
    return {.Deploy =
                [this](std::string_view policy) -> base::Status {
                  // Recorded before failWith is looked at, so failed attempts show up in calls and
                  // policies too.
                  calls.push_back("deploy");
                  policies.emplace_back(policy);
                  if (failWith) return base::Fail(*failWith);
                  return {};
                },
            .Remove = [this]() -> base::Status {
              calls.push_back("remove");
              if (failWith) return base::Fail(*failWith);
              return {};
            }};
  }
};

// An offline agent set to "windows" with the hooks recorded, so the Windows branches run on the
// test host and nothing real is deployed.
class AppControlDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "windows");
    ASSERT_NE(agent_, nullptr);
    // The policy has to exist before section() is used below, because section() reads through it.
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent_->appControl = hooks_.Platform();
    section().Mode = "enforce";
  }
  // Returns a reference into the agent's own policy, so assigning to section().Mode acts as a
  // policy change seen by the next call.
  protocol::AppControlSection& section() { return agent_->State.Policy->Document.AppControl; }
  std::string module() const {
    auto found = agent_->modules().find("appcontrol");
    return found == agent_->modules().end() ? "<none>" : found->second;
  }
  // Pending is not cleared between calls, so the counts a test compares grow over the whole test.
  std::vector<protocol::Event> events(const std::string& kind) const {
    std::vector<protocol::Event> out;
    for (const auto& event : agent_->State.Pending) {
      if (event.Kind == kind) out.push_back(event);
    }
    return out;
  }
  // Writes bytes as name and records it; the detail written.
  std::string record(const std::string& name, const std::string& bytes) {
    const std::string path = dir_.Write(name, bytes);
    base::Map<Value> details;
    agent_->recordAppControl(path, sha256Hex(bytes), details);
    return detail(details);
  }
  // A listed entry that no file has.
  static appcontrol::Entry listed(int i) {
    // Each i gives a distinct entry, so comparing with listed(1) shows exactly which old entries
    // were dropped. For i = 10 the SHA256 ends in "a" and the AuthSHA256 in "A".
    return {.SHA256 = fmt::format("{:064x}", i), .AuthSHA1 = "A", .AuthSHA256 = fmt::format("{:064X}", i),
            .Path = fmt::format("C:\\old\\{}.exe", i)};
  }

  // Members are destroyed in reverse order: the agent goes first, then the hooks it points into,
  // then the directory with its files.
  base::testing::TempDir dir_;
  recordingHooks hooks_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AppControlDriverTest, RecordsDeploysAndWithdraws) {
  const std::string program = peFixture("mingw-sections.exe");
  EXPECT_EQ(record("a.exe", program), "se bloqueará antes de ejecutar");
  ASSERT_EQ(agent_->State.AppControl.Entries.size(), 1u);
  // Recording only marks the list as pending; no hook runs until syncAppControl.
  EXPECT_TRUE(agent_->State.AppControl.Pending);
  // The same image under another name adds nothing and says nothing.
  EXPECT_EQ(record("b.exe", program), "<none>");
  EXPECT_EQ(agent_->State.AppControl.Entries.size(), 1u);

  agent_->syncAppControl();
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"deploy"});
  EXPECT_EQ(module(), "activo: enforce, 1 archivos denegados");
  auto updated = events("appcontrol.updated");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].Severity, "info");
  EXPECT_EQ(updated[0].Summary, "Lista de bloqueo de App Control actualizada: activo: enforce, 1 archivos denegados");
  EXPECT_EQ(base::json::Marshal(updated[0].Details), R"({"deployed":true,"entries":1,"mode":"enforce","version":1})");

  // Same mode and same entries: no second hook call and no second event, so both totals stay at 1.
  agent_->syncAppControl();  // nothing changed
  EXPECT_EQ(hooks_.calls.size(), 1u);
  EXPECT_EQ(events("appcontrol.updated").size(), 1u);

  // A change of mode alone deploys the unchanged entry again. It is the second deployment, hence
  // the 2 at the end of the policy's version.
  section().Mode = "audit";
  agent_->syncAppControl();
  EXPECT_EQ(hooks_.calls.size(), 2u);
  EXPECT_THAT(hooks_.policies.back(), ::testing::HasSubstr("<VersionEx>10.0.0.2</VersionEx>"));
  EXPECT_THAT(hooks_.policies.back(), ::testing::HasSubstr("Enabled:Audit Mode"));
  EXPECT_EQ(module(), "activo: audit, 1 archivos denegados");

  section().Mode = "off";
  agent_->syncAppControl();
  // Going from "audit" to "off" makes two hook calls, one more "deploy" and then "remove", yet the
  // version rises only once, from 2 to 3.
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"deploy", "deploy", "deploy", "remove"}));
  EXPECT_EQ(module(), "apagado");
  updated = events("appcontrol.updated");
  ASSERT_EQ(updated.size(), 3u);
  // Withdrawing the policy keeps the recorded entry, so the count is still 1 while deployed is
  // false.
  EXPECT_EQ(base::json::Marshal(updated[2].Details), R"({"deployed":false,"entries":1,"mode":"off","version":3})");
  // Off, nothing is recorded.
  EXPECT_EQ(record("c.dll", peFixture("mingw-dll.dll")), "<none>");
}

TEST_F(AppControlDriverTest, TheListKeepsItsNewestEntries) {
  // Fills the list with listed(0) to listed(199), which is the limit while the policy's MaxEntries
  // is left unset.
  for (int i = 0; i < 200; ++i) agent_->State.AppControl.Entries.push_back(listed(i));
  // Makes the state look already deployed under the policy's mode, so the deployment below can
  // come only from the new entry.
  agent_->State.AppControl.Deployed = true;
  agent_->State.AppControl.Mode = "enforce";
  EXPECT_EQ(record("new.exe", peFixture("mingw-overlay.exe")), "se bloqueará antes de ejecutar");
  const auto& entries = agent_->State.AppControl.Entries;
  ASSERT_EQ(entries.size(), 200u);
  // The 201st entry pushed out the oldest one, listed(0), so listed(1) is now at the front and the
  // new file at the back.
  EXPECT_EQ(entries.front(), listed(1));
  EXPECT_THAT(entries.back().Path, ::testing::EndsWith("new.exe"));
  agent_->syncAppControl();  // deployed again
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"deploy"});

  section().MaxEntries = 5000;  // held at 1000
  // Adds 1000 entries to the 200 present. The recorded file makes 1201, and the cut to 1000 drops
  // the oldest 201. The reference entries still names the same list.
  for (int i = 200; i < 1200; ++i) agent_->State.AppControl.Entries.push_back(listed(i));
  EXPECT_EQ(record("dll.dll", peFixture("mingw-dll.dll")), "se bloqueará antes de ejecutar");
  EXPECT_EQ(entries.size(), 1000u);
  EXPECT_THAT(entries.back().Path, ::testing::EndsWith("dll.dll"));
}

TEST_F(AppControlDriverTest, ReasonsNotToBlock) {
  const std::string program = peFixture("mingw-sections.exe");
  const std::string self = dir_.Write("Agent.exe", program);
  // The hook gives the same file in other letter case and through "sub/..", so the match depends
  // on isSelf's cleaning and lower-casing.
  agent_->env.executable = [&] { return std::optional<std::string>(dir_.Path("sub/../agent.EXE")); };
  const std::string signedPath = dir_.Write("signed.exe", peFixture("mingw-overlay.exe"));
  // Also trusts the system path, so the first case proves that the system file reason is found
  // before the signature reason.
  agent_->trusted = [&](const std::string& path) { return path == signedPath || path == "C:\\Windows\\notepad.exe"; };
  const std::set<std::string> guarded = agent_->protectedHashes();
  // Must stop the test when empty, since the cases below dereference the set's first element.
  ASSERT_FALSE(guarded.empty());
  const std::string notPE = dir_.Write("script.ps1", "Write-Host hola\n");

  // The detail is a matcher, so fixed texts and the partial match for the unreadable file fit in
  // one table.
  struct Case {
    std::string path, sha256;
    ::testing::Matcher<std::string> detail;
  };
  // The repeated-letter hashes match no protected one, so those cases are decided by the path or
  // the file. "x.exe" is never written: its protected hash, given in upper case, answers before
  // the file would be opened.
  const std::vector<Case> cases = {
      {"C:\\Windows\\notepad.exe", std::string(64, 'a'), "no se bloquea: archivo del sistema"},
      {dir_.Path("x.exe"), testing::upper(*guarded.begin()), "no se bloquea: binario crítico"},
      {self, sha256Hex(program), "no se bloquea: el propio agente"},
      {signedPath, std::string(64, 'b'), "no se bloquea: firmado por Microsoft"},
      {notPE, std::string(64, 'c'), "no se bloquea: no es un ejecutable PE"},
      {dir_.Path("gone.exe"), std::string(64, 'd'),
       ::testing::AllOf(::testing::StartsWith("no se bloquea: "), ::testing::HasSubstr("gone.exe"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::Map<Value> details;
    agent_->recordAppControl(c.path, c.sha256, details);
    EXPECT_THAT(detail(details), c.detail);
  }
  // A refused file must neither enter the list nor leave a deployment pending.
  EXPECT_TRUE(agent_->State.AppControl.Entries.empty());
  EXPECT_FALSE(agent_->State.AppControl.Pending);
}

TEST_F(AppControlDriverTest, OnlyAMatchWithPathAndHashUnderAListModeActs) {
  const std::string program = peFixture("mingw-sections.exe");
  const std::string path = dir_.Write("a.exe", program);
  base::Map<Value> details;
  // The three calls share one map, so a note from any of them would fail the check at the end.
  // Each lacks one condition: the path, the hash, then a mode that keeps a list.
  agent_->recordAppControl("", sha256Hex(program), details);
  agent_->recordAppControl(path, "", details);
  section().Mode = "report";
  agent_->recordAppControl(path, sha256Hex(program), details);
  EXPECT_TRUE(details.empty());
  EXPECT_TRUE(agent_->State.AppControl.Entries.empty());
}

TEST_F(AppControlDriverTest, AFailingHookIsReportedEveryCycle) {
  agent_->appControl = appcontrol::WindowsPlatform();  // this build's hooks always fail
  record("a.exe", peFixture("mingw-sections.exe"));
  // A failure leaves the list pending, so each cycle tries again and adds one more event: 1 after
  // the first, 2 after the second.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    agent_->syncAppControl();
    EXPECT_EQ(module(), "error: App Control solo existe en Windows");
    auto errors = events("module.error");
    ASSERT_EQ(errors.size(), static_cast<size_t>(cycle));
    EXPECT_EQ(errors.back().Summary, "No se pudo aplicar App Control");
    EXPECT_EQ(errors.back().Severity, "medium");
    EXPECT_EQ(errors.back().Details.at("error").text(), "App Control solo existe en Windows");
  }
  EXPECT_FALSE(agent_->State.AppControl.Deployed);
  EXPECT_TRUE(agent_->State.AppControl.Pending);

  agent_->appControl = hooks_.Platform();
  agent_->syncAppControl();
  EXPECT_EQ(module(), "activo: enforce, 1 archivos denegados");
  // Two failed attempts and one that succeeded give version 3.
  EXPECT_EQ(agent_->State.AppControl.Version, 3);  // every attempt raised it
}

TEST_F(AppControlDriverTest, RevertRemovesOnlyADeployedList) {
  // With nothing deployed, reverting succeeds and must not reach the hooks.
  EXPECT_THAT(agent_->revertAppControl(), IsOk());
  EXPECT_TRUE(hooks_.calls.empty());

  record("a.exe", peFixture("mingw-sections.exe"));
  agent_->syncAppControl();
  // The failed removal has to leave Deployed set; otherwise the second revert would return early
  // and never call "remove" again.
  hooks_.failWith = base::Error("sin permiso");
  EXPECT_THAT(agent_->revertAppControl(), IsErrorWith("sin permiso"));
  EXPECT_TRUE(agent_->State.AppControl.Deployed);
  hooks_.failWith.reset();
  EXPECT_THAT(agent_->revertAppControl(), IsOk());
  EXPECT_FALSE(agent_->State.AppControl.Deployed);
  EXPECT_EQ(hooks_.calls.back(), "remove");
}

TEST_F(AppControlDriverTest, IndicatorMatchesCarryTheDetail) {
  const std::string program = peFixture("mingw-sections.exe");
  const std::string path = dir_.Write("a.exe", program);
  base::Map<Value> details{{"path", Value::String(path)}, {"sha256", Value::String(sha256Hex(program))}};
  agent_->handleMatch(base::Context(), {.Kind = "ioc.match", .Severity = "high", .Summary = "x", .Details = details});
  // The same details under another kind: only the "ioc.match" event may put the file on the list.
  agent_->handleMatch(base::Context(),
                      {.Kind = "engine.detection", .Severity = "high", .Summary = "y", .Details = details});
  ASSERT_EQ(agent_->State.Pending.size(), 2u);
  EXPECT_EQ(detail(agent_->State.Pending[0].Details), "se bloqueará antes de ejecutar");
  EXPECT_EQ(detail(agent_->State.Pending[1].Details), "<none>");

  // On other platforms nothing is recorded.
  agent_->Platform = "linux";
  // Clears the entry recorded under "windows"; with it still there, the final check for an empty
  // list could not pass.
  agent_->State.AppControl = {};
  agent_->handleMatch(base::Context(), {.Kind = "ioc.match", .Severity = "high", .Summary = "z", .Details = details});
  EXPECT_EQ(detail(agent_->State.Pending.back().Details), "<none>");
  EXPECT_TRUE(agent_->State.AppControl.Entries.empty());
}

TEST_F(AppControlDriverTest, OtherPlatformsHaveNoEffect) {
  agent_->Platform = "linux";
  for (const std::string mode : {"", "off", "report"}) {
    section().Mode = mode;
    agent_->syncAppControl();
    EXPECT_EQ(module(), "<none>") << mode;
  }
  for (const std::string mode : {"audit", "enforce"}) {
    section().Mode = mode;
    agent_->syncAppControl();
    EXPECT_EQ(module(), "sin efecto: solo Windows") << mode;
  }
  EXPECT_TRUE(hooks_.calls.empty());
  EXPECT_TRUE(agent_->State.Pending.empty());
}

// A linux agent's check-in cycle under "enforce".
TEST(AppControlCycle, LinuxReportsNoEffect) {
  // Goes through whole check-in cycles with a sealed policy instead of calling syncAppControl
  // directly, so it also covers the call from the cycle.
  testconsole::Options options = testconsole::PlainOptions();
  testconsole::Console console(options);
  base::testing::TempDir dir;
  auto agent = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(agent, nullptr);
  protocol::Policy policy{.Kind = "policy", .Version = 2};
  policy.Document.AppControl.Mode = "enforce";
  console.QueueCheckin({.Policy = console.Key().SealDocument(protocol::kFleetContext, policy)});
  ASSERT_THAT(agent->Cycle(base::Context()), IsOk());  // takes the policy
  ASSERT_THAT(agent->Cycle(base::Context()), IsOk());  // its periodic checks
  EXPECT_EQ(agent->modules().at("appcontrol"), "sin efecto: solo Windows");
}

}  // namespace
}  // namespace agent
