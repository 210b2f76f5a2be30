/*
 * Runs the definitions driver against a local test console, a temporary folder, a throwaway
 * signing key and a clock that moves only when a test moves it. Packages reach the agent in two
 * ways: store() puts them straight into the folder that startDefinitions and pickDefinitions read,
 * and publish() has the console serve them to syncDefinitions. The download() helper plays the
 * main loop's part by taking the result from the done channel and giving it to finishDefinitions.
 * Results are read from defs.status, the pending events and the requests the console received.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/agent/definitions_driver.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/definitions/definitions_testing.h"
#include "internal/definitions/store.h"

namespace agent {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

using Files = std::map<std::string, std::string>;

// 64 characters, the length of a SHA-256 in hex. With a single repeated letter, the hashes sort in
// the order of their letters.
std::string hashOf(char c) { return std::string(64, c); }

// Package files whose iocs.json lists hashes.
Files filesWith(const std::vector<std::string>& hashes) {
  std::string list;
  // The comma goes before each entry but the first, so an empty list still gives valid JSON.
  for (const auto& hash : hashes) list += std::string(list.empty() ? "" : ",") + R"({"value":")" + hash + R"("})";
  Files files = definitions::testing::minimalFiles();
  files["iocs.json"] = R"({"schema":1,"sha256":[)" + list + R"(],"domains":[],"urls":[]})";
  return files;
}

// The kinds of the events waiting in the state, in the order they were emitted.
std::vector<std::string> kinds(const Agent& agent) {
  std::vector<std::string> out;
  for (const auto& event : agent.State.Pending) out.push_back(event.Kind);
  return out;
}

// Gives each test a live, enrolled agent with its own folder, console and key. Tests replace
// agent_ through make() to play a restart.
class DefinitionsDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    signer_ = std::make_unique<definitions::testing::signer>();
    console_ = std::make_unique<testconsole::Console>();
    // Set before the agent is made. The setting is not part of the fixture, so TearDown has to
    // clear it again.
    SetConsoleCAFile(console_->CAFile());
    agent_ = make(testing::enrolledState(*console_));
  }
  void TearDown() override { SetConsoleCAFile(""); }

  // Agents made within one test share the state path, and so the definitions folder: what one
  // saves, the next finds at its start. The state passed in carries over pending events and the
  // time of the last check, while defs starts afresh.
  std::unique_ptr<Agent> make(State state) {
    auto agent = testing::newAgent(std::move(state), dir_.Path("agent/state.json"),
                                   std::make_shared<enforce::DryRunner>());
    agent->Log = log_.Func();
    // Reads now_ at each call, so moving the fixture's clock also moves time for an agent already
    // made.
    agent->env.now = [this] { return now_; };
    agent->defs.key = [key = signer_->key()]() -> base::Result<base::PublicKey> { return key; };
    // Replaces whatever policy the state had. It sets no update hours, so the 4 hour default
    // interval applies.
    agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent->setLive(true);
    return agent;
  }
  std::string folder() const { return DefinitionsDir(dir_.Path("agent/state.json")); }
  // Saves a package as a finished download would, without the agent knowing. A failed ASSERT here
  // ends only this helper, not the calling test.
  void store(int64_t sequence, const Files& files = definitions::testing::minimalFiles()) {
    ASSERT_THAT(definitions::Store{.Dir = folder()}.Save(definitions::testing::signedPackage(*signer_, sequence, files)),
                IsOk());
  }
  // The console's current package: signed by the test key unless told, its
  // files under the download paths.
  void publish(int64_t sequence, const std::string& minAgent = "0.4") {
    const Files files = definitions::testing::minimalFiles();
    definitions::Manifest manifest = definitions::testing::manifestOf(files, sequence);
    // Changed before the manifest is sealed, so the signature covers it.
    manifest.MinAgent = minAgent;
    console_->Stand("/v1/fleet/definitions/current",
                    testconsole::Answer{.body = base::json::Marshal(signer_->Seal(manifest))});
    for (const auto& [name, bytes] : files) {
      // The file paths carry the manifest's version, not its sequence number.
      console_->Stand("/downloads/definitions/" + manifest.Version + "/" + name,
                      testconsole::Answer{.body = bytes, .content_type = "application/octet-stream"});
    }
  }
  // One download: the step, then the hand-back as the main loop takes it.
  void download() {
    // Needs a live agent whose interval has passed; otherwise busy stays false and the next check
    // fails instead of waiting on an empty channel.
    agent_->syncDefinitions();
    ASSERT_TRUE(agent_->defs.busy);
    // Blocks until the background task has sent its result, so no sleeps are needed.
    auto result = agent_->defs.done.Recv();
    ASSERT_TRUE(result && *result);
    agent_->finishDefinitions(**result);
    EXPECT_FALSE(agent_->defs.busy);
    // Later checks on the clock must allow for this: the attempt was made at now_ minus 5 hours.
    now_ = now_.Add(5h);  // past the default interval
  }

  // Members are destroyed in reverse order, so the agent goes before the console, the key, the log
  // and the folder.
  base::testing::TempDir dir_;
  testing::LogLines log_;
  std::unique_ptr<definitions::testing::signer> signer_;
  std::unique_ptr<testconsole::Console> console_;
  std::unique_ptr<Agent> agent_;
  base::Time now_ = base::Time::Unix(1800000000).UTC();
};

TEST(DefinitionsDir, BesideTheStateFile) {
  EXPECT_EQ(DefinitionsDir("/var/db/agente/state.json"), "/var/db/agente/definitions");
  // A bare file name has an empty parent path, which leaves a relative folder.
  EXPECT_EQ(DefinitionsDir("state.json"), "definitions");
}

TEST_F(DefinitionsDriverTest, StoredPackagesAdoptedSilentlyAtStartThenAnnounced) {
  store(5);
  // Without live, syncDefinitions still runs the start step but returns before any download.
  agent_->setLive(false);
  agent_->syncDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 5);
  EXPECT_EQ(agent_->defs.status.Source, "downloaded");
  EXPECT_EQ(agent_->defs.status.LoadedAt, now_);
  EXPECT_THAT(kinds(*agent_), IsEmpty());
  EXPECT_TRUE(log_.Contains("definiciones 2026.12.01 (secuencia 5) cargadas"));
  EXPECT_EQ(agent_->definitionsModule(), "2026.12.01 (secuencia 5, descargadas)");

  // One key of each sort, and both engines filled in, so that the adoption below has something to
  // drop.
  agent_->seen = {"/a|1", "app|/b|2|false", "engine|/c|3|true", "prefilter|/d"};
  agent_->baseEngine = std::make_shared<const engine::Engine>(agent_->newEngine().value());
  agent_->detector = agent_->baseEngine;
  // The highest stored number is 5 and 5 is loaded, so the call returns before touching anything.
  agent_->pickDefinitions();  // nothing newer
  EXPECT_EQ(agent_->seen.size(), 4u);

  store(6);
  agent_->pickDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 6);
  // Both are still empty after syncEngine has run with this bare policy.
  EXPECT_EQ(agent_->baseEngine, nullptr);
  EXPECT_EQ(agent_->detector, nullptr);
  EXPECT_THAT(agent_->seen, UnorderedElementsAre("app|/b|2|false", "engine|/c|3|true"));
  ASSERT_THAT(kinds(*agent_), ElementsAre("definitions.updated"));
  const protocol::Event& event = agent_->State.Pending[0];
  EXPECT_EQ(event.Severity, "info");
  EXPECT_EQ(event.Technique, "");
  EXPECT_EQ(event.Summary, "Definiciones actualizadas: 2026.12.01");
  const std::string rules = agent_->defs.pkg->Engine().RulesVersion();
  const std::string model = agent_->defs.pkg->Engine().MLModel();
  // The keys come out in alphabetical order, not in the order emit lists them. Both test packages
  // have the same version text, so only the sequence tells them apart.
  EXPECT_EQ(base::json::Marshal(event.Details),
            R"({"model":")" + model + R"(","notes":"","previous":"2026.12.01","previousSequence":5,"rules":")" + rules +
                R"(","sequence":6,"version":"2026.12.01"})");
}

// Package 5 is stored, but definitionsChecks has no key to give. startDefinitions stops after the
// embedded status, and syncDefinitions returns before setting busy. The missing key itself is not
// put in status.Error.
TEST_F(DefinitionsDriverTest, WithoutAKeyNothingLoads) {
  store(5);
  agent_->defs.key = [] { return definitions::keyFromSetting(""); };
  agent_->syncDefinitions();
  agent_->pickDefinitions();
  EXPECT_EQ(agent_->defs.status.Source, "embedded");
  EXPECT_EQ(agent_->defs.status.Sequence, definitions::Embedded());
  EXPECT_EQ(agent_->defs.status.Error, "");
  EXPECT_FALSE(agent_->defs.busy);
  EXPECT_EQ(agent_->defs.pkg, nullptr);
  EXPECT_FALSE(agent_->defs.status.Version.empty());
  EXPECT_EQ(agent_->definitionsModule(),
            agent_->defs.status.Version + " (secuencia " + std::to_string(definitions::Embedded()) + ", incrustadas)");
}

TEST_F(DefinitionsDriverTest, DamagedHighestFolderRejectedOnceUntilSavedAnew) {
  store(5);
  agent_->syncDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 5);

  // A damaged folder 7 appears: one event over many ticks.
  store(7);
  // Overwritten after the save, so the folder no longer holds the file that was signed.
  ASSERT_TRUE(base::WriteFileAtomic(folder() + "/7/rules.json", "{}"));
  // The first call emits the event and records folder 7 as refused; the other four return on the
  // same number and identity.
  for (int i = 0; i < 5; ++i) agent_->pickDefinitions();
  ASSERT_THAT(kinds(*agent_), ElementsAre("definitions.rejected"));
  const protocol::Event& event = agent_->State.Pending[0];
  EXPECT_EQ(event.Severity, "medium");
  EXPECT_EQ(event.Summary, "Definiciones rechazadas");
  EXPECT_THAT(base::json::Marshal(event.Details), StartsWith(R"({"error":"definiciones guardadas 7: )"));
  EXPECT_THAT(agent_->definitionsModule(), HasSubstr("; último error: definiciones guardadas 7: "));
  EXPECT_EQ(agent_->defs.status.Sequence, 5);

  // A new agent: the older package is adopted at start and the newer one's
  // error survives it; its ticks stay quiet, the text being known.
  agent_ = make(agent_->State);
  agent_->State.Pending.clear();
  agent_->startDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 5);
  EXPECT_THAT(agent_->defs.status.Error, StartsWith("definiciones guardadas 7: "));
  // The first call does open folder 7 again, but its error equals the one startDefinitions left in
  // the status, so no event follows.
  for (int i = 0; i < 5; ++i) agent_->pickDefinitions();
  EXPECT_THAT(kinds(*agent_), IsEmpty());

  // The same number saved anew is tried at the next tick and adopted.
  store(7);
  // The new save gives the folder another identity, so the refusal of number 7 no longer holds.
  // Adoption replaces the status and with it the old error.
  agent_->pickDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 7);
  EXPECT_EQ(agent_->defs.status.Error, "");
  EXPECT_THAT(kinds(*agent_), ElementsAre("definitions.updated"));
}

// Takes away one condition of pickDefinitions at a time, then meets them all.
TEST_F(DefinitionsDriverTest, TickNeedsStartPolicyAndSomethingNewer) {
  store(5);
  agent_->pickDefinitions();  // not started
  EXPECT_EQ(agent_->defs.pkg, nullptr);
  agent_->State.Policy.reset();
  agent_->startDefinitions();
  // Only 6 is left in the store, yet 5 stays in force without a policy, since the loaded package
  // is held in memory.
  std::filesystem::remove_all(folder() + "/5");
  store(6);
  agent_->pickDefinitions();  // no policy
  EXPECT_EQ(agent_->defs.status.Sequence, 5);
  agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent_->pickDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 6);
}

// Sequence 0 in the table means that the built-in content still serves. A package that asks for a
// newer agent counts as nothing to load, not as an error, so it raises no event.
TEST_F(DefinitionsDriverTest, ConsoleAnswers) {
  struct Case {
    std::string name;
    std::function<void()> serve;
    int64_t sequence;     // loaded afterwards
    std::string error;    // status error afterwards
    std::vector<std::string> kinds;
  };
  // The newer package has to come last: its download saves folder 9, which an agent made for a
  // later case would adopt at its start.
  const std::vector<Case> cases = {
      {"204", [&] { console_->Stand("/v1/fleet/definitions/current", {.status = 204, .body = ""}); }, 0, "", {}},
      {"404", [&] { console_->Stand("/v1/fleet/definitions/current", {.status = 404, .body = ""}); }, 0, "", {}},
      {"500", [&] { console_->Stand("/v1/fleet/definitions/current", {.status = 500, .body = "fallo"}); }, 0,
       "la consola respondió 500", {"definitions.rejected"}},
      {"newer agent", [&] { publish(9, "9.0"); }, 0, "", {}},
      {"newer package", [&] { publish(9); }, 9, "", {"definitions.updated"}},
  };
  for (const Case& c : cases) {
    // The state keeps the time of the last check; the 5 hours added by download() make the next
    // case due again.
    agent_ = make(agent_->State);
    agent_->State.Pending.clear();
    c.serve();
    agent_->startDefinitions();
    // Planted to show that an answer without an error clears an old one, and that a new error
    // replaces it.
    agent_->defs.status.Error = "error anterior";
    download();
    EXPECT_EQ(agent_->defs.status.Sequence, c.sequence) << c.name;
    EXPECT_EQ(agent_->defs.status.Error, c.error) << c.name;
    EXPECT_EQ(kinds(*agent_), c.kinds) << c.name;
  }
  const auto requests = console_->Requests("/v1/fleet/definitions/current");
  ASSERT_EQ(requests.size(), cases.size());
  EXPECT_EQ(requests[0].Header("Authorization"), "Agent token-1");
  // The newer package was saved before it was adopted.
  EXPECT_TRUE(std::filesystem::exists(folder() + "/9/envelope.json"));
}

TEST_F(DefinitionsDriverTest, ConsoleErrorEvent) {
  console_->Stand("/v1/fleet/definitions/current", {.status = 500, .body = "fallo"});
  download();
  ASSERT_THAT(kinds(*agent_), ElementsAre("definitions.rejected"));
  const protocol::Event& event = agent_->State.Pending[0];
  EXPECT_EQ(event.Severity, "medium");
  EXPECT_EQ(event.Summary, "No se pudieron actualizar las definiciones");
  // "loaded" names the version still in use after the failure.
  EXPECT_EQ(base::json::Marshal(event.Details),
            R"({"error":"la consola respondió 500","loaded":")" + agent_->defs.status.Version + R"("})");
  EXPECT_EQ(agent_->definitionsModule(),
            agent_->defs.status.Version + " (secuencia 0, incrustadas); último error: la consola respondió 500");
}

TEST_F(DefinitionsDriverTest, WithoutAConsoleTheDefaultAddressWithoutToken) {
  State local;
  // A token is present although the state names no server, to show that it is not sent to the
  // default address.
  local.AgentToken = "no-se-envia";
  agent_ = make(local);
  agent_->defs.defaultServer = console_->URL();
  console_->Stand("/v1/definitions/current", {.status = 204, .body = ""});
  download();
  const auto requests = console_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Without a console of its own the agent asks on a path without "fleet".
  EXPECT_EQ(requests[0].path, "/v1/definitions/current");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
}

TEST_F(DefinitionsDriverTest, IntervalHoldsAcrossARestartAndOneShotNeverDownloads) {
  console_->Stand("/v1/fleet/definitions/current", {.status = 204, .body = ""});
  agent_->setLive(false);
  agent_->syncDefinitions();
  EXPECT_FALSE(agent_->defs.busy);
  // A call that starts no download must not use up the interval.
  EXPECT_TRUE(agent_->State.DefinitionsCheckedAt.IsZero());

  agent_->setLive(true);
  download();
  // download() moved the clock 5 hours on after the attempt.
  EXPECT_EQ(agent_->State.DefinitionsCheckedAt, now_.Add(-5h));
  ASSERT_THAT(agent_->State.Save(dir_.Path("agent/state.json")), IsOk());

  // 3 hours after the attempt a restarted agent waits; at 4 hours it asks.
  now_ = now_.Add(-2h);
  auto loaded = Load(dir_.Path("agent/state.json"));
  ASSERT_THAT(loaded, IsOk());
  agent_ = make(std::move(*loaded));
  agent_->syncDefinitions();
  EXPECT_FALSE(agent_->defs.busy);
  EXPECT_EQ(console_->Requests("/v1/fleet/definitions/current").size(), 1u);
  // Exactly 4 hours after the attempt: the driver waits only while less than the interval has
  // passed.
  now_ = now_.Add(1h);
  download();
  EXPECT_EQ(console_->Requests("/v1/fleet/definitions/current").size(), 2u);

  // The policy's hours set the interval.
  agent_->State.Policy->Document.Engine.ClamAV.UpdateHours = 1;
  // The last attempt is 5 hours back; taking 4 away leaves 1 hour, just enough for the new
  // interval and too little for the default.
  now_ = now_.Add(-4h);
  download();
  EXPECT_EQ(console_->Requests("/v1/fleet/definitions/current").size(), 3u);
}

// A download in flight outlives the agent that started it.
TEST_F(DefinitionsDriverTest, DownloadOutlivesTheAgent) {
  // Holds the download back until the agent is gone. It is shared because the function that waits
  // on it gets copied into the task.
  auto release = std::make_shared<std::latch>(1);
  const definitions::Package pkg = definitions::testing::signedPackage(*signer_, 8);
  agent_->defs.download = [release, pkg](const base::Context&, const definitions::Source&,
                                         const definitions::Checks&) -> base::Result<std::optional<definitions::Package>> {
    release->wait();
    return pkg;
  };
  agent_->syncDefinitions();
  ASSERT_TRUE(agent_->defs.busy);
  // A copy of the channel handle, taken while the agent exists; the task sends on the same
  // channel.
  const auto done = agent_->defs.done;
  agent_.reset();
  release->count_down();
  auto result = done.Recv();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->err);
  // The save is done by the task itself, so it needs no agent to finish.
  EXPECT_TRUE(std::filesystem::exists(folder() + "/8/envelope.json"));

  // The next agent adopts it at its start.
  agent_ = make(State{});
  agent_->startDefinitions();
  EXPECT_EQ(agent_->defs.status.Sequence, 8);
}

// The download hands back 8 while 9 is loaded. finishDefinitions treats this as a good check with
// nothing new: it clears the old error, keeps 9 and emits no event.
TEST_F(DefinitionsDriverTest, NothingNewerFromTheDownloadIsNotAdopted) {
  store(9);
  agent_->startDefinitions();
  const definitions::Package older = definitions::testing::signedPackage(*signer_, 8);
  agent_->defs.download = [older](const base::Context&, const definitions::Source&, const definitions::Checks&)
      -> base::Result<std::optional<definitions::Package>> { return older; };
  agent_->defs.status.Error = "error anterior";
  download();
  EXPECT_EQ(agent_->defs.status.Sequence, 9);
  EXPECT_EQ(agent_->defs.status.Error, "");
  EXPECT_THAT(kinds(*agent_), IsEmpty());
}

// Sets the status by hand, so only the formatting is tested, including a source the driver does
// not know.
TEST_F(DefinitionsDriverTest, ModuleTexts) {
  struct Case {
    std::string source, error, text;
  };
  for (const Case& c : {Case{"embedded", "", "r1 (secuencia 3, incrustadas)"},
                        Case{"downloaded", "", "r1 (secuencia 3, descargadas)"},
                        Case{"otra", "", "r1 (secuencia 3, )"},
                        Case{"downloaded", "la consola respondió 500",
                             "r1 (secuencia 3, descargadas); último error: la consola respondió 500"}}) {
    agent_->defs.status = {.Version = "r1", .Sequence = 3, .Source = c.source, .Error = c.error};
    EXPECT_EQ(agent_->definitionsModule(), c.text) << c.source;
  }
}

TEST_F(DefinitionsDriverTest, EngineKeys) {
  auto builtin = engine::NewDefault();
  ASSERT_THAT(builtin, IsOk());
  // No detector has been built yet, which counts as mode "off".
  EXPECT_EQ(agent_->engineKey(), "off|0");
  for (const std::string mode : {"report", "enforce", "off"}) {
    agent_->detector = std::make_shared<const engine::Engine>(builtin->WithScriptModel(mode));
    EXPECT_EQ(agent_->engineKey(), mode + "|0");
  }
  // Without a script model the mode is "off"; the loaded package gives the sequence.
  store(12);
  agent_->startDefinitions();
  agent_->detector = std::make_shared<const engine::Engine>(agent_->defs.pkg->Engine().WithScriptModel("enforce"));
  EXPECT_EQ(agent_->engineKey(), "enforce|12");
  // This engine is built from rules alone. The sequence still comes from the loaded package, not
  // from the detector.
  agent_->detector = std::make_shared<const engine::Engine>(engine::New(definitions::testing::builtinRules()).value());
  EXPECT_EQ(agent_->engineKey(), "off|12");
}

TEST_F(DefinitionsDriverTest, Indicators) {
  const std::string a = hashOf('a'), b = hashOf('b'), c = hashOf('c'), d = hashOf('d');
  // Unsorted and with a repeat, to show that the list comes back untouched without a package and
  // sorted without repeats with one.
  const std::vector<std::string> given = {c, a, a, b};
  EXPECT_EQ(agent_->definitionIndicators(given), given);  // no package: as given
  EXPECT_THAT(agent_->definitionIndicators({}), IsEmpty());

  store(4, filesWith({d, b}));
  agent_->startDefinitions();
  struct Case {
    std::vector<std::string> given, want;
  };
  // The package adds d and b: joined with c, a, a, b that gives a, b, c, d. An empty list gives
  // the package's own two, and a hash found on both sides appears once.
  for (const Case& k : {Case{given, {a, b, c, d}}, Case{{}, {b, d}}, Case{{d, d}, {b, d}}}) {
    const std::vector<std::string> before = k.given;
    EXPECT_EQ(agent_->definitionIndicators(k.given), k.want);
    EXPECT_EQ(k.given, before);
  }
  // newEngine gives the package's engine.
  auto built = agent_->newEngine();
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(built->RulesVersion(), agent_->defs.pkg->Engine().RulesVersion());
}

}  // namespace
}  // namespace agent
