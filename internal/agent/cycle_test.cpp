/*
 * Tests whole agent cycles against a test console, with a DryRunner for the agent's system
 * commands, and the release hand-off with a second server for the downloads. A test queues the
 * console's answers, calls Cycle, then looks at the returned delay, the state in memory and on
 * disk, and the check-ins the console received. What an answer causes is sent only by the
 * following check-in, so several tests need two cycles. The policy, command and release envelopes
 * are signed with the test signers' keys.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/update/store.h"

namespace agent {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    console_ = std::make_unique<testconsole::Console>();
    SetConsoleCAFile(console_->CAFile());
    agent_ = Make(testing::enrolledState(*console_));
  }
  void TearDown() override { SetConsoleCAFile(""); }

  std::unique_ptr<Agent> Make(State state) {
    auto agent = testing::newAgent(std::move(state), dir_.Path("agent/state.json"),
                                   std::make_shared<enforce::DryRunner>());
    if (agent) agent->Log = log_.Func();
    return agent;
  }
  // The check-in requests decoded.
  std::vector<protocol::Checkin> Checkins() const {
    std::vector<protocol::Checkin> out;
    for (const auto& request : console_->Requests("/v1/fleet/checkin")) {
      protocol::Checkin checkin;
      EXPECT_THAT(base::json::Unmarshal(request.body, checkin), IsOk());
      out.push_back(checkin);
    }
    return out;
  }
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const auto& event : agent_->State.Pending) out.push_back(event.Summary);
    return out;
  }

  // Members are destroyed in reverse order: the agent goes first, while the console, the log and
  // the folder it uses still exist.
  base::testing::TempDir dir_;
  testing::LogLines log_;
  std::unique_ptr<testconsole::Console> console_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(CycleTest, DelayFollowsPollSeconds) {
  struct Case {
    int64_t poll;
    std::chrono::nanoseconds delay;
  };
  // A delay past what the clock holds saturates instead of wrapping round.
  constexpr auto kLongest = std::chrono::nanoseconds::max();
  // 0 and -3 fall back to the 30 s of the test agent. 9,223,372,036 s is the last whole second
  // that fits in nanoseconds; 9,223,372,037 s gives the maximum.
  for (const Case& c : {Case{0, 30s}, Case{5, 5s}, Case{-3, 30s}, Case{9'223'372'036, 9'223'372'036s},
                        Case{9'223'372'037, kLongest}, Case{INT64_MAX, kLongest}}) {
    console_->QueueCheckin({.PollSeconds = c.poll, .Company = "Nueva"});
    auto delay = agent_->Cycle(base::Context());
    ASSERT_THAT(delay, IsOk());
    EXPECT_EQ(*delay, c.delay) << c.poll;
  }
  EXPECT_EQ(agent_->State.Company, "Nueva");
  ASSERT_TRUE(agent_->State.ContactAt.has_value());
  auto saved = Load(agent_->StatePath);
  ASSERT_THAT(saved, IsOk());
  EXPECT_FALSE(saved->AliveAt.IsZero());

  const auto request = console_->Requests("/v1/fleet/checkin").back();
  EXPECT_EQ(request.Header("Authorization"), "Agent token-1");
  // The comparison covers exact bytes, so it fixes the order of the fields and which empty lists
  // go out as null (events, results) and which as [] (neighbors).
  EXPECT_TRUE(request.body.starts_with(
      R"({"hostname":"equipo","agentVersion":"0.4.7","osVersion":"Linux 6","ips":["192.0.2.10"],)"
      R"("macs":["02:00:00:00:00:01"],"modules":{},"policyVersion":0,"isolated":false,"events":null,)"
      R"("results":null,"neighbors":[])"))
      << request.body;
}

// The first check-in of a new agent, before any module reported, sends an
// empty module table, not null.
TEST_F(CycleTest, FirstCheckinSendsAnEmptyModuleTable) {
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  const auto requests = console_->Requests("/v1/fleet/checkin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("modules":{},"policyVersion":0,)"));
}

TEST_F(CycleTest, Policies) {
  console_->QueueCheckin({.Policy = testing::policyEnvelope(console_->Key(), 4, 7)});
  auto delay = agent_->Cycle(base::Context());
  ASSERT_THAT(delay, IsOk());
  EXPECT_EQ(*delay, 250ms);  // a policy was applied
  ASSERT_TRUE(agent_->State.Policy.has_value());
  EXPECT_EQ(agent_->State.Policy->Version, 4);
  EXPECT_EQ(agent_->policyVersion.load(), 4);

  // The same version again is applied again.
  console_->QueueCheckin({.Policy = testing::policyEnvelope(console_->Key(), 4)});
  EXPECT_EQ(agent_->Cycle(base::Context()).value_or(0s), 250ms);
  EXPECT_TRUE(agent_->State.Pending.empty());

  // An older one and a foreign one are refused; the applied one stays.
  testconsole::Signer foreign(9);
  console_->QueueCheckin({.Policy = testing::policyEnvelope(console_->Key(), 3)});
  auto older = agent_->Cycle(base::Context());
  ASSERT_THAT(older, IsOk());
  EXPECT_EQ(*older, 250ms);  // the tamper event waits to be sent
  EXPECT_THAT(Summaries(), ElementsAre("Política rechazada: política 3 más antigua que la 4 aplicada"));
  // The foreign policy has the higher version 9, so it is refused for its signature and not for
  // its age.
  console_->QueueCheckin({.Policy = testing::policyEnvelope(foreign, 9)});
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_EQ(agent_->State.Policy->Version, 4);
  EXPECT_EQ(Checkins().back().Events.size(), 1u);  // the first one left with the last check-in
  EXPECT_EQ(Checkins().back().PolicyVersion, 4);
  EXPECT_THAT(Summaries(), ElementsAre(HasSubstr("firma inválida")));
  EXPECT_EQ(agent_->State.Pending[0].Technique, "T1562.001");
  EXPECT_EQ(agent_->State.Pending[0].Severity, "high");
}

TEST_F(CycleTest, Commands) {
  const auto& key = console_->Key();
  // c1 runs, c2 is addressed to another agent, and the second c1 repeats an identifier already
  // noted.
  console_->QueueCheckin({.Commands = {testing::commandEnvelope(key, "c1", "reboot"),
                                       testing::commandEnvelope(key, "c2", "harden", std::nullopt, "agent-2"),
                                       testing::commandEnvelope(key, "c1", "reboot")}});
  auto delay = agent_->Cycle(base::Context());
  ASSERT_THAT(delay, IsOk());
  EXPECT_EQ(*delay, 250ms);
  // One result for three envelopes: a command refused on opening gives an event, a repeat gives
  // nothing, and an unknown type still gives a failed result.
  ASSERT_EQ(agent_->State.Results.size(), 1u);
  EXPECT_EQ(agent_->State.Results[0], (protocol::Result{.ID = "c1", .OK = false, .Message = "comando desconocido: reboot"}));
  EXPECT_THAT(Summaries(), ElementsAre("Comando rechazado: el comando es para otro agente"));
  EXPECT_TRUE(log_.Contains("comando reboot c1"));

  // The result leaves with the next check-in; a repeated command does nothing.
  console_->QueueCheckin({.Commands = {testing::commandEnvelope(key, "c1", "reboot")}});
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  ASSERT_EQ(Checkins().back().Results.size(), 1u);
  EXPECT_TRUE(agent_->State.Results.empty());
  EXPECT_TRUE(agent_->State.Pending.empty());

  // The 501st identifier pushes out the oldest.
  agent_->State.Commands.clear();
  // Filled to the limit of 500: adding new makes 501, old-0 is erased and old-1 is the first left.
  for (int i = 0; i < 500; ++i) agent_->State.Commands.push_back("old-" + std::to_string(i));
  console_->QueueCheckin({.Commands = {testing::commandEnvelope(key, "new", "x")}});
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  ASSERT_EQ(agent_->State.Commands.size(), 500u);
  EXPECT_EQ(agent_->State.Commands.front(), "old-1");
  EXPECT_EQ(agent_->State.Commands.back(), "new");
}

TEST_F(CycleTest, FailedCheckinKeepsQueuesAndSaves) {
  agent_->emit("module.error", "medium", "", "algo", {});
  agent_->State.Results.push_back({.ID = "r", .OK = true});
  console_->Queue("/v1/fleet/checkin", {.status = 500, .body = "caída"});
  auto failed = agent_->Cycle(base::Context());
  EXPECT_THAT(failed, IsErrorWith("HTTP 500: caída"));
  auto saved = Load(agent_->StatePath);
  ASSERT_THAT(saved, IsOk());
  // The queues are on disk as well, so a restart after the failure does not lose them.
  EXPECT_EQ(saved->Pending.size(), 1u);
  EXPECT_EQ(saved->Results.size(), 1u);

  // The retry carries the same event and result, and a success then clears them in memory and in
  // the file.
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_EQ(Checkins().back().Events.size(), 1u);
  EXPECT_EQ(Checkins().back().Results.size(), 1u);
  EXPECT_TRUE(agent_->State.Pending.IsNil());
  auto cleared = Load(agent_->StatePath);
  ASSERT_THAT(cleared, IsOk());
  EXPECT_TRUE(cleared->Pending.IsNil());
}

TEST_F(CycleTest, WithoutConsoleNoNetwork) {
  // A state without enrollment makes the agent local: Cycle saves and returns before any check-in.
  State local;
  local.Results.push_back({.ID = "r"});
  auto agent = Make(local);
  agent->emit("module.error", "medium", "", "sin consola", {});
  auto delay = agent->Cycle(base::Context());
  ASSERT_THAT(delay, IsOk());
  EXPECT_EQ(*delay, 60s);
  EXPECT_TRUE(agent->State.Results.empty());
  // Events wait in the queue although nothing sends them, while results are dropped.
  EXPECT_EQ(agent->State.Pending.size(), 1u);
  agent->State.Policy = protocol::Policy{.Kind = "policy"};
  agent->State.Policy->Document.PollSeconds = 12;
  EXPECT_EQ(agent->Cycle(base::Context()).value_or(0s), 12s);
  EXPECT_TRUE(console_->Requests().empty());
  // A farewell without a console counts as done, since there is nobody to tell.
  EXPECT_THAT(agent->Farewell(base::Context(), {.Kind = "agent.removed"}), IsOk());
  EXPECT_TRUE(console_->Requests().empty());
}

TEST_F(CycleTest, FarewellSendsOneMoreEventAndKeepsState) {
  agent_->emit("module.error", "medium", "", "queda", {});
  // Modules are set in State because the farewell reads them there, not from the live table a
  // cycle uses.
  agent_->State.Modules = {{"web", "activo"}};
  ASSERT_THAT(agent_->Farewell(base::Context(), {.Kind = "agent.unenrolled", .Severity = "info", .Summary = "adiós"}),
              IsOk());
  const auto sent = Checkins();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].Events.size(), 2u);
  EXPECT_EQ(sent[0].Events[1].Summary, "adiós");
  EXPECT_FALSE(sent[0].Events[1].OccurredAt.IsZero());
  EXPECT_EQ(sent[0].Modules.at("web"), "activo");
  EXPECT_TRUE(sent[0].Neighbors.IsNil());
  // The queued event was sent as a copy and remains, so it is not lost if the farewell fails.
  EXPECT_EQ(agent_->State.Pending.size(), 1u);
}

TEST_F(CycleTest, Events) {
  // The queue holds 200 events: the 201st pushes out e0 and leaves e1 in front.
  for (int i = 0; i < 201; ++i) agent_->emit("module.error", "low", "", "e" + std::to_string(i), {});
  ASSERT_EQ(agent_->State.Pending.size(), 200u);
  EXPECT_EQ(agent_->State.Pending.front().Summary, "e1");
  // module.error is an event but no detection, so it neither enters the list nor uses up a
  // sequence number.
  EXPECT_TRUE(agent_->State.Detections.IsNil());
  EXPECT_EQ(agent_->State.DetectionSeq, 0u);

  // The two blocks differ only in the domain and count as two detections, numbered from 1.
  agent_->emit("web.blocked", "medium", "", "b", {}, {{"domain", base::json::Value::String("a.example")}});
  agent_->emit("web.blocked", "medium", "", "b", {}, {{"domain", base::json::Value::String("b.example")}});
  ASSERT_EQ(agent_->State.Detections.size(), 2u);
  EXPECT_EQ(agent_->State.Detections[0].ID, 1u);
  EXPECT_EQ(agent_->State.Detections[1].ID, 2u);
  EXPECT_FALSE(agent_->State.Pending.back().OccurredAt.IsZero());
  EXPECT_EQ(agent_->State.Pending.back().OccurredAt.OffsetSeconds(), 0);
}

TEST_F(CycleTest, SlowCycleIsLogged) {
  auto clock = std::make_shared<base::ManualClock>();
  agent_->env.clock = clock;
  // A check-in asks for the host name once, so the hook makes the cycle last exactly 2500 ms
  // without waiting. The parentheses in the log are empty because this happens outside the timed
  // steps.
  agent_->env.hostname = [clock] {
    clock->Advance(2500ms);
    return std::string("equipo");
  };
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_THAT(log_.Lines(), ElementsAre("ciclo lento: 2500 ms ()"));
  agent_->env.hostname = [clock] {
    // 1999 ms is just under the 2 s limit, so no second line is logged.
    clock->Advance(1999ms);
    return std::string("equipo");
  };
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_EQ(log_.Lines().size(), 1u);
}

TEST(RecentDetections, WindowAndCount) {
  const base::Time now = base::Time::Unix(1700000000);
  base::Slice<protocol::Detection> list;
  list.push_back({.ID = 1, .Time = now.Add(-25h)});
  list.push_back({.ID = 2, .Time = now.Add(-24h)});
  list.push_back({.ID = 3, .Time = now.Add(1h)});
  // An entry exactly 24 hours old is kept and one of 25 hours is not; a time in the future also
  // stays.
  auto kept = RecentDetections(list, now);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].ID, 2u);
  // Entries 2, 3 and 10 to 60 lie in the window, 53 in all. The last 50 of the list are kept, so
  // 2, 3 and 10 go and 11 comes first.
  for (uint64_t i = 0; i < 51; ++i) list.push_back({.ID = 10 + i, .Time = now});
  kept = RecentDetections(list, now);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().ID, 11u);
}

// A release store in a temporary folder, trusting a test key, and a plain
// HTTP server for the downloads.
class ReleaseTest : public CycleTest {
 protected:
  void SetUp() override {
    CycleTest::SetUp();
    downloads_ = std::make_unique<testconsole::Console>(testconsole::Options{.tls = false, .names = {"127.0.0.1"}});
    auto store = update::New(dir_.Path("agent/update"), releaseKey_.PublicKeySetting());
    ASSERT_THAT(store, IsOk());
    agent_->Updates = *store;
  }
  // Builds a manifest that matches body in hash and size and is signed by the given signer; a
  // signer other than releaseKey_ makes a notice the store refuses.
  protocol::Envelope notice(const testconsole::Signer& signer, const std::string& version, const std::string& body) {
    update::Manifest manifest{.Kind = "release",
                              .Version = version,
                              .Platform = std::string(update::kPlatform),
                              .Arch = std::string(update::kArch),
                              .SHA256 = base::Sha256Hex(body),
                              .Size = static_cast<int64_t>(body.size()),
                              .URL = downloads_->URL() + "/downloads/agent-" + version};
    return signer.SealDocument(protocol::kReleaseContext, manifest);
  }

  testconsole::Signer releaseKey_{5};
  std::unique_ptr<testconsole::Console> downloads_;
};

TEST_F(ReleaseTest, StagedReleaseEndsTheCycle) {
  const std::string body = "#!/bin/sh\nexit 0\n";
  // The path has to match the URL that notice builds from the version.
  downloads_->Stand("/downloads/agent-9.0.0", {.body = body, .content_type = "application/octet-stream"});
  console_->QueueCheckin({.Update = notice(releaseKey_, "9.0.0", body)});
  auto cycled = agent_->Cycle(base::Context());
  ASSERT_FALSE(cycled.has_value());
  // A ready release ends the cycle as this error, after the state has been saved with the contact
  // time.
  EXPECT_TRUE(cycled.error().Is(update::ErrNewVersion()));
  EXPECT_TRUE(log_.Contains("versión 9.0.0 lista"));
  auto saved = Load(agent_->StatePath);
  ASSERT_THAT(saved, IsOk());
  EXPECT_TRUE(saved->ContactAt.has_value());
}

TEST_F(ReleaseTest, RefusedAndOlderNotices) {
  testconsole::Signer foreign(6);
  // The manifest is well formed; only the signing key is foreign, so it is refused before any
  // download.
  console_->QueueCheckin({.Update = notice(foreign, "9.0.0", "x")});
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_THAT(Summaries(), ElementsAre(HasSubstr("Actualización rechazada: ")));
  console_->QueueCheckin({.Update = notice(releaseKey_, "0.0.1", "x")});
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_TRUE(downloads_->Requests().empty());
}

TEST_F(ReleaseTest, FailedDownloadPausesAnHour) {
  // The time is shared with the agent's hook, so the test can move it by hand across the pause.
  auto now = std::make_shared<base::Time>(base::Time::Unix(1800000000));
  agent_->env.now = [now] { return *now; };
  const auto sendNotice = [&] { console_->QueueCheckin({.Update = notice(releaseKey_, "9.1.0", "abc")}); };
  sendNotice();
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_THAT(Summaries(), ElementsAre("No se pudo descargar la versión 9.1.0"));
  // No answer is set up at the download path, so the one attempt fails and starts the pause.
  EXPECT_EQ(downloads_->Requests().size(), 1u);
  *now = now->Add(59min);
  sendNotice();
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  EXPECT_EQ(downloads_->Requests().size(), 1u);
  // Inside the pause a notice is ignored without an event or a request.
  EXPECT_TRUE(agent_->State.Pending.empty());
  *now = now->Add(2min);
  sendNotice();
  ASSERT_THAT(agent_->Cycle(base::Context()), IsOk());
  // 59 and 2 minutes make 61, past the hour, so the same version is tried again.
  EXPECT_EQ(downloads_->Requests().size(), 2u);
}

}  // namespace
}  // namespace agent
