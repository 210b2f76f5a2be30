/*
 * Runs the agent's IDS driver step by step against a scripted source, a scripted command runner
 * and a clock the tests move by hand. A typical test puts observations in the source, lets syncIDS
 * start a poll on its background task, waits for the result and passes it to handleIDS, then looks
 * at the leases, the queued events, the nft scripts and the state file. The order matters: syncIDS
 * starts no poll while one is in flight or within two seconds of the last start, so tests advance
 * the clock between polls. The last group of tests calls pollIDS directly, without an agent, to
 * check how a sample is completed with the console's addresses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/agent/ids_driver.h"
#include "internal/agent/ids_driver_testing.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using base::json::Value;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using enforce::testing::ScriptedRunner;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The fixed start of each test's clock. Lease ends and inventory ages are offsets from it, so no
// result depends on the real time.
const base::Time kNow = base::Time::Unix(1765800000).UTC();

// Reads the queue of pending events, which holds at most 200: after a large burst the result
// covers what is still queued, not all that was emitted.
std::vector<protocol::Event> eventsOf(const Agent& agent, std::string_view kind) {
  std::vector<protocol::Event> out;
  for (const auto& event : agent.State.Pending) {
    if (event.Kind == kind) out.push_back(event);
  }
  return out;
}

std::vector<std::string> summariesOf(const Agent& agent, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& event : eventsOf(agent, kind)) out.push_back(event.Summary);
  return out;
}

// The nftables scripts the runner was given, in order.
std::vector<std::string> nftScripts(const ScriptedRunner& runner) {
  // A plan reaches nft as the step's standard input text, so the number of scripts is the number
  // of times the block set was rebuilt or removed.
  std::vector<std::string> scripts;
  for (const auto& step : runner.Steps) {
    if (step.Name == "nft") scripts.push_back(step.Input);
  }
  return scripts;
}

// A sample with a complete inventory: the gateway 192.0.2.1 is protected.
ids::Sample goodSample(std::vector<ids::Observation> records = {}) {
  // SafetyError stays unset, which is what makes the inventory complete for inventoryInForce; a
  // test that needs a failed one sets the error on the returned sample.
  return ids::Sample{.Records = std::move(records), .Protected = {"192.0.2.1"}};
}

// An agent in block mode whose host access is replaced: commands, time, name resolution and the
// IDS source. Members are destroyed in reverse order, so the agent goes before the clock's
// context, runner, source and folder it was given could be missed by it.
class IDSDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, runner_, "linux");
    ASSERT_NE(agent_, nullptr);
    // Without this syncIDS returns before it touches leases, plans or polls.
    agent_->setLive(true);
    agent_->env.now = [this] { return now_; };
    agent_->env.resolve = [](const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == "localhost") return std::vector<std::string>{"192.0.2.50"};
      return base::Fail("no se pudo resolver " + host);
    };
    // Set before the first synchronisation, so that syncIDS does not create a HostSource. The
    // reset on a settings change drops a HostSource only, so this one survives it.
    agent_->ids->source = source_;
    setPolicy(1, "block");
  }

  // Takes effect at the next syncIDS, which compares version and settings with those in force.
  // BlockMinutes is left to the normalisation; the tests see leases of five minutes.
  void setPolicy(int64_t version, std::string mode, bool enabled = true) {
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = version};
    agent_->State.Policy->Document.IDS = {.Enabled = enabled, .Mode = std::move(mode)};
  }

  // One synchronisation at now that starts a poll answering sample, and the
  // handling of its result.
  void cycle(ids::Sample sample) {
    // The answer must be in place before syncIDS, which starts the poll on another thread at once.
    // A failed assertion here leaves this helper, not the calling test.
    source_->Set(std::move(sample));
    agent_->syncIDS(context_, now_);
    // The poll starts only if none is in flight and two seconds have passed since the previous
    // start; a caller that forgets to advance the clock fails here instead of waiting for a result
    // that never comes.
    ASSERT_TRUE(agent_->ids->busy) << "no poll started";
    auto result = testing::awaitIDSResult(*agent_);
    ASSERT_TRUE(result.has_value());
    agent_->handleIDS(context_, now_, std::move(*result));
  }

  void advance(std::chrono::nanoseconds step) { now_ = now_.Add(step); }

  base::testing::TempDir dir_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  std::shared_ptr<testing::ScriptedSource> source_ = std::make_shared<testing::ScriptedSource>();
  std::unique_ptr<Agent> agent_;
  base::Time now_ = kNow;
  base::Context context_;
};

TEST_F(IDSDriverTest, BruteForceIsBlockedAndTheGatewayNever) {
  // Ownership is on disk before the first plan runs.
  std::vector<bool> ownedOnDisk;
  // Loads the state file from inside each command, so it sees what was on disk at that moment.
  // This checks the order in syncIDS: a crash between save and plan must leave a record that the
  // table may exist.
  runner_ = std::make_shared<ScriptedRunner>([&](const enforce::Step&) {
    auto saved = Load(dir_.Path("state.json"));
    ownedOnDisk.push_back(saved && saved->IDSOwned);
    return enforce::StepOutput{};
  });
  agent_->Runner = runner_;
  agent_->State.Endpoints = {{.IP = "198.51.100.7", .Port = 443}};

  ids::Sample sample = goodSample(testing::bruteForce("203.0.113.9", kNow));
  // The protected gateway misbehaves just like the outside address. Both are detected, but
  // SafeIDSAddress refuses the gateway, so two detections give one block.
  for (auto& record : testing::bruteForce("192.0.2.1", kNow)) sample.Records.push_back(record);
  cycle(sample);

  EXPECT_EQ(agent_->modules().at("ids"), "activo: block");
  // The order is that of pollIDS: the sample's own addresses, then the resolved console, then the
  // endpoints.
  EXPECT_EQ(agent_->ids->protectedIPs, (std::vector<std::string>{"192.0.2.1", "192.0.2.50", "198.51.100.7"}))
      << "gateway, the console's resolved address and its endpoint";
  const auto detected = eventsOf(*agent_, "ids.detected");
  ASSERT_EQ(detected.size(), 2u);
  const auto blocked = eventsOf(*agent_, "ids.blocked");
  ASSERT_EQ(blocked.size(), 1u) << "the gateway is detected, never blocked";
  EXPECT_EQ(blocked[0].Summary, "Regla IDS temporal para 203.0.113.9");
  EXPECT_EQ(blocked[0].Severity, "high");
  EXPECT_EQ(blocked[0].Technique, detected[0].Technique);
  const base::Time until = kNow.Add(5min);
  EXPECT_EQ(blocked[0].Details.at("expiresAt"), Value::String(until.Format()));
  EXPECT_EQ(blocked[0].Details.at("policyVersion"), Value::Int(1));
  EXPECT_EQ(blocked[0].Details.at("operation"), Value::String("temporary IP block rule installed"));
  EXPECT_EQ(blocked[0].Details.at("source"), Value::String("203.0.113.9")) << "the detection's details are kept";
  EXPECT_THAT(agent_->State.IDSLeases, ElementsAre(enforce::IDSLease{.IP = "203.0.113.9", .Until = until}));
  EXPECT_TRUE(agent_->State.IDSOwned);
  // Each also holds for an empty list; the two scripts counted below show that the runner was in
  // fact called.
  EXPECT_THAT(ownedOnDisk, ::testing::Each(true));

  const auto scripts = nftScripts(*runner_);
  ASSERT_EQ(scripts.size(), 2u) << "the empty set at the first synchronisation, then the block";
  EXPECT_THAT(scripts[0], Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(scripts[1], HasSubstr("203.0.113.9"));

  auto saved = Load(dir_.Path("state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->IDSLeases.size(), 1u);

  // A second detection of a blocked address changes nothing else.
  advance(2s);
  // Calls idsDetection alone with an event already handled. It is emitted again, giving three
  // detections, but the address already has a lease, so nothing is added to due and the lease
  // keeps its first end.
  idsDue due;
  agent_->idsDetection(now_, detected[0], due);
  EXPECT_TRUE(due.blocks.empty());
  EXPECT_EQ(eventsOf(*agent_, "ids.detected").size(), 3u);
  EXPECT_EQ(eventsOf(*agent_, "ids.blocked").size(), 1u);
  EXPECT_EQ(agent_->State.IDSLeases.size(), 1u);
  EXPECT_EQ(nftScripts(*runner_).size(), 2u);
  EXPECT_TRUE(eventsOf(*agent_, "module.error").empty());
}

TEST_F(IDSDriverTest, WithoutAConsoleBlockModeOnlyDetects) {
  // With an empty server in block mode, pollIDS adds the missing console to the status limit and
  // to SafetyError. The second keeps idsDetection from blocking, without an error event.
  agent_->State.Server.clear();
  cycle(goodSample(testing::bruteForce("203.0.113.9", kNow)));
  EXPECT_EQ(agent_->modules().at("ids"), "activo: block (sin consola: solo detección)");
  EXPECT_EQ(eventsOf(*agent_, "ids.detected").size(), 1u);
  EXPECT_TRUE(eventsOf(*agent_, "ids.blocked").empty());
  EXPECT_TRUE(eventsOf(*agent_, "module.error").empty()) << "a missing console is no error";
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  ASSERT_TRUE(agent_->ids->safetyErr.has_value());
  EXPECT_TRUE(agent_->ids->safetyErr->Is(errNoConsole()));

  // Joined with a failed inventory, the console's absence still hides it.
  advance(2s);
  // Two reasons are now joined in SafetyError. Is finds the console's absence inside the join, so
  // handleIDS does not report the failed inventory either and the status stays that of a missing
  // console.
  ids::Sample failed = goodSample(testing::bruteForce("203.0.113.10", now_));
  failed.SafetyError = base::Error("sin inventario completo de IP propias/gateways; bloqueo suspendido");
  cycle(failed);
  EXPECT_TRUE(agent_->ids->safetyErr->Is(errNoConsole()));
  EXPECT_EQ(eventsOf(*agent_, "ids.detected").size(), 2u);
  EXPECT_TRUE(eventsOf(*agent_, "module.error").empty());
  EXPECT_EQ(agent_->modules().at("ids"), "activo: block (sin consola: solo detección)");
}

TEST_F(IDSDriverTest, LeaseLimitIsReportedOnce) {
  // Installs the empty set and brings a fresh inventory first, so that the leases put in by hand
  // below count as installed and may stay.
  cycle(goodSample());
  base::Slice<enforce::IDSLease> full;
  // 200 addresses here and 56 in the next range make 256 distinct leases, exactly kMaxLeases. They
  // last an hour so that none ends during the test.
  for (int i = 1; i <= 200; ++i) full.push_back({.IP = "198.51.100." + std::to_string(i), .Until = kNow.Add(1h)});
  for (int i = 1; i <= 56; ++i) full.push_back({.IP = "203.0.113." + std::to_string(i), .Until = kNow.Add(1h)});
  agent_->State.IDSLeases = full;
  const size_t plans = runner_->Steps.size();

  advance(2s);
  // The inventory is two seconds old and no lease has ended, so the kept list equals the old one,
  // applied stays true and no plan runs.
  agent_->syncIDS(context_, now_);  // keeps all 256
  EXPECT_EQ(agent_->State.IDSLeases.size(), 256u);
  auto result = testing::awaitIDSResult(*agent_);
  ASSERT_TRUE(result.has_value());
  // Replaces what the poll found but keeps its version, which must match the policy for handleIDS
  // to accept the result. The two attackers are new, so both get as far as the lease limit.
  result->sample = goodSample(testing::bruteForce("203.0.113.99", now_));
  for (auto& record : testing::bruteForce("203.0.113.98", now_)) result->sample.Records.push_back(record);
  agent_->handleIDS(context_, now_, std::move(*result));

  EXPECT_EQ(agent_->modules().at("ids"), "error: límite de 256 bloqueos IDS");
  // Both refusals set the same leaseLimit flag, which handleIDS turns into one error after all
  // detections.
  EXPECT_THAT(summariesOf(*agent_, "module.error"), ElementsAre("IDS: límite de 256 bloqueos IDS"));
  EXPECT_EQ(eventsOf(*agent_, "ids.detected").size(), 2u);
  EXPECT_EQ(agent_->State.IDSLeases.size(), 256u);
  EXPECT_EQ(runner_->Steps.size(), plans) << "no plan for a refused block";
}

// Counts the replacements of the state file in a folder from the moment it
// is made: each save creates a temporary and renames it over the file. The
// creations are watched too, as inotify merges a run of identical events.
class StateSaveCounter {
 public:
  // Non-blocking, so that Take ends when the queue is empty: read then returns -1 instead of
  // waiting for another event.
  explicit StateSaveCounter(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~StateSaveCounter() { ::close(fd_); }
  StateSaveCounter(const StateSaveCounter&) = delete;
  StateSaveCounter& operator=(const StateSaveCounter&) = delete;

  // The saves since the last call.
  int Take() {
    // The kernel writes whole inotify_event records into the buffer, so it must have their
    // alignment and room for at least one record with its name.
    alignas(inotify_event) char buffer[64 * 1024];
    int saves = 0;
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        // Counts the rename onto the state file, not the creation of the temporary. The name is
        // present only when len is above zero, hence that test before reading it.
        if ((event->mask & IN_MOVED_TO) && event->len > 0 && std::string_view(event->name) == "state.json") ++saves;
        // Records vary in length: len covers the name with its padding, so header plus len leads
        // to the next record.
        at += sizeof(inotify_event) + event->len;
      }
    }
    return saves;
  }

 private:
  int fd_;
};

// 300 new attackers in one poll: one save and one rebuild of the block set
// for all of them, the 256 blocks installed stay, and the one report that
// the limit refused the others is still queued behind their events.
TEST_F(IDSDriverTest, BurstOfAttackersCostsOneSaveAndOneRebuild) {
  // The first synchronisation saves the ownership and installs the empty set. It is done before
  // the counter and the script count are taken, so neither includes it.
  cycle(goodSample());
  StateSaveCounter saves(dir_.path().string());
  const size_t rebuilds = nftScripts(*runner_).size();

  advance(2s);
  ids::Sample burst = goodSample();
  for (int i = 0; i < 300; ++i) {
    const std::string source = (i < 150 ? "203.0.113." : "198.51.100.") + std::to_string(i % 150 + 1);
    for (auto& record : testing::bruteForce(source, now_)) burst.Records.push_back(std::move(record));
  }
  cycle(burst);

  // This is the save at the end of handleIDS. The synchronisation before it found the set applied
  // and the ownership recorded, so it saved nothing, and installIDSBlocks saves only when
  // ownership is not yet recorded.
  EXPECT_EQ(saves.Take(), 1);
  const auto scripts = nftScripts(*runner_);
  ASSERT_EQ(scripts.size(), rebuilds + 1);
  // The timeout is the lease's remaining time: five minutes from now, 300 seconds.
  EXPECT_THAT(scripts.back(), HasSubstr("203.0.113.1 timeout 300s"));
  EXPECT_THAT(scripts.back(), HasSubstr("198.51.100.106 timeout 300s"));
  EXPECT_EQ(agent_->State.IDSLeases.size(), 256u);
  EXPECT_TRUE(agent_->ids->applied);
  auto saved = Load(dir_.Path("state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->IDSLeases.size(), 256u) << "the leases are on disk";
  // Looked up from the end of the queue, as 256 block events and the limit report are more than
  // its 200 places and the oldest are lost. Blocks are announced in the order of their leases and
  // the limit after them, so the last two entries are known.
  ASSERT_GE(saved->Pending.size(), 2u);
  EXPECT_EQ(saved->Pending[saved->Pending.size() - 2].Summary, "Regla IDS temporal para 198.51.100.106")
      << "and the events";
  EXPECT_EQ(saved->Pending.back().Summary, "IDS: límite de 256 bloqueos IDS");
  EXPECT_EQ(agent_->modules().at("ids"), "error: límite de 256 bloqueos IDS");
  const auto blocked = eventsOf(*agent_, "ids.blocked");
  ASSERT_FALSE(blocked.empty());
  EXPECT_EQ(blocked.back().Summary, "Regla IDS temporal para 198.51.100.106");
  // The one report of the limit outlives the block events that fill the queue.
  EXPECT_EQ(agent_->State.Pending.size(), 200u) << "the burst filled the event queue";
  const auto limit = eventsOf(*agent_, "module.error");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].Summary, "IDS: límite de 256 bloqueos IDS");
  EXPECT_EQ(limit[0].Severity, "low");
  EXPECT_EQ(limit[0].Technique, "");

  // The next tick, well inside the inventory's 15 s, keeps every block.
  agent_->syncIDS(context_, now_.Add(1s));
  // Leases are unchanged, so applied stays true and no script is added. One second after the last
  // start is also too early for a new poll.
  EXPECT_EQ(agent_->State.IDSLeases.size(), 256u);
  EXPECT_EQ(nftScripts(*runner_).size(), rebuilds + 1);
}

TEST_F(IDSDriverTest, FailedOrStaleInventoryDropsBlocks) {
  cycle(goodSample(testing::bruteForce("203.0.113.9", kNow)));
  ASSERT_EQ(agent_->State.IDSLeases.size(), 1u);

  // A poll without a default route: no block, and the leases leave at the next tick.
  advance(2s);
  ids::Sample failed = goodSample(testing::bruteForce("203.0.113.20", now_));
  // The sample still lists the gateway, but any SafetyError makes the inventory incomplete,
  // whatever addresses came with it.
  failed.SafetyError = base::Error("sin inventario completo de IP propias/gateways; bloqueo suspendido");
  cycle(failed);
  // Two different errors from one result: handleIDS reports the sample's SafetyError, then
  // idsDetection finds no inventory in force when it handles the attacker.
  EXPECT_THAT(summariesOf(*agent_, "module.error"),
              ElementsAre("IDS: sin inventario completo de IP propias/gateways; bloqueo suspendido",
                          "IDS: inventario de exclusiones no disponible; sin bloqueo"));
  EXPECT_EQ(eventsOf(*agent_, "ids.blocked").size(), 1u);
  // handleIDS checks old leases only when it has a new block to install. Here it has none, so the
  // removal waits for syncIDS.
  EXPECT_EQ(agent_->State.IDSLeases.size(), 1u);
  // Still too early for another poll, but leases are checked before that test: the lease is
  // dropped, applied is cleared and the empty set is installed.
  agent_->syncIDS(context_, now_);
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_THAT(nftScripts(*runner_).back(), Not(HasSubstr("203.0.113.9")));

  // A good inventory older than 15 s blocks nothing and ends the blocks in force.
  advance(2s);
  cycle(goodSample(testing::bruteForce("203.0.113.40", now_)));
  ASSERT_EQ(agent_->State.IDSLeases.size(), 1u);
  // The inventory arrived at the last handleIDS, so it is now 16 seconds old, one more than
  // inventoryInForce accepts.
  advance(16s);
  idsDue due;
  agent_->idsDetection(
      now_, protocol::Event{.Kind = "ids.detected", .Details = {{{"source", Value::String("203.0.113.30")}}}}, due);
  EXPECT_EQ(agent_->State.IDSLeases.size(), 1u);
  EXPECT_EQ(agent_->modules().at("ids"), "error: inventario de exclusiones no disponible; sin bloqueo");
  // Drops the lease as before and, with more than two seconds gone, also starts a poll. Its result
  // must be taken and handled below, or busy would stay set and the next cycle would read this
  // older result.
  agent_->syncIDS(context_, now_);
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_THAT(nftScripts(*runner_).back(), Not(HasSubstr("203.0.113.40")));
  auto result = testing::awaitIDSResult(*agent_);
  ASSERT_TRUE(result.has_value());
  agent_->handleIDS(context_, now_, std::move(*result));

  // Ineligible detections and protected addresses are never blocked, silently.
  advance(2s);
  cycle(goodSample());
  // Taken after a good cycle, so the inventory is in force and the two refusals below come from
  // the event and the address, not from a stale inventory.
  const size_t errors = eventsOf(*agent_, "module.error").size();
  // responseEligible set to false ends idsDetection before it looks at the inventory or the
  // address.
  agent_->idsDetection(now_,
                       protocol::Event{.Kind = "ids.detected",
                                       .Details = {{{"source", Value::String("203.0.113.31")},
                                                    {"responseEligible", Value::Bool(false)}}}},
                       due);
  // The event is eligible and the inventory fresh; the gateway is refused by SafeIDSAddress, which
  // idsDetection treats as a normal outcome, not an error.
  agent_->idsDetection(
      now_, protocol::Event{.Kind = "ids.detected", .Details = {{{"source", Value::String("192.0.2.1")}}}}, due);
  EXPECT_TRUE(due.blocks.empty());
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_EQ(eventsOf(*agent_, "module.error").size(), errors);
}

TEST_F(IDSDriverTest, RestartDropsLeasesAndClearsTheCursor) {
  // The state as an earlier run could leave it: a lease with time left, an owned table and a
  // position in the journal. The watch itself is new, with its settings off.
  agent_->State.IDSLeases = {{.IP = "203.0.113.9", .Until = kNow.Add(3min)}};
  agent_->State.IDSOwned = true;
  agent_->State.IDSCursor = {.Journal = "s=1;i=9"};
  // Runs on the poll's task. Going from settings off to on makes syncIDS clear the cursor before
  // it copies it into the poll.
  source_->Set([](const base::Context&, ids::Cursor& cursor) {
    EXPECT_EQ(cursor.Journal, "") << "a start reads the evidence afresh";
    cursor.Journal = "s=1;i=10";
    return goodSample();
  });
  agent_->syncIDS(context_, now_);
  // No inventory has arrived since the start, so even a lease with three minutes left may not
  // stay. It can come back only through a new detection.
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_TRUE(agent_->State.IDSOwned) << "the IDS is on: its table stays";
  const auto scripts = nftScripts(*runner_);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_THAT(scripts[0], Not(HasSubstr("203.0.113.9")));
  EXPECT_THAT(scripts[0], HasSubstr("table inet vantor_ids {"));
  auto result = testing::awaitIDSResult(*agent_);
  ASSERT_TRUE(result.has_value());
  agent_->handleIDS(context_, now_, std::move(*result));
  // The poll moves its own copy of the cursor; handleIDS stores it in the state when it accepts
  // the result.
  EXPECT_EQ(agent_->State.IDSCursor.Journal, "s=1;i=10");
}

TEST_F(IDSDriverTest, SwitchingOffRemovesEverything) {
  cycle(goodSample(testing::bruteForce("203.0.113.9", kNow)));
  ASSERT_EQ(agent_->State.IDSLeases.size(), 1u);
  // A visible value, to show that switching off clears it.
  agent_->State.IDSCursor = {.Journal = "c"};

  setPolicy(2, "block", false);
  // With blocking off no lease qualifies, so the list is emptied first. ApplyIDS then removes the
  // table, and only after that succeeds is the ownership given up and saved.
  agent_->syncIDS(context_, now_);
  EXPECT_EQ(agent_->modules().at("ids"), "apagado");
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_FALSE(agent_->State.IDSOwned);
  EXPECT_EQ(agent_->State.IDSCursor, ids::Cursor{});
  // nft fails to delete a table that does not exist. Adding it first does nothing when it is
  // there, so the pair works in both cases.
  EXPECT_EQ(nftScripts(*runner_).back(), "add table inet vantor_ids\ndelete table inet vantor_ids\n");
  auto saved = Load(dir_.Path("state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->IDSOwned);

  const size_t steps = runner_->Steps.size();
  // With no ownership and no leases, syncIDS sets the status and returns before any plan.
  agent_->syncIDS(context_, now_.Add(5s));
  EXPECT_EQ(runner_->Steps.size(), steps) << "nothing left to remove";
  EXPECT_EQ(agent_->modules().at("ids"), "apagado");
}

TEST_F(IDSDriverTest, FailedPlanKeepsTheLeaseForTheNextTick) {
  // Lets the original runner install the empty set, so that the single failure below falls on the
  // plan with the new block.
  cycle(goodSample());
  int failures = 1;
  runner_ = std::make_shared<ScriptedRunner>([&](const enforce::Step&) {
    // The first call sees 1 and fails; later calls see 0 or less and succeed.
    if (failures-- > 0) return enforce::StepOutput{.status = base::Fail("nft: exit status 1: sin permiso")};
    return enforce::StepOutput{};
  });
  agent_->Runner = runner_;
  advance(2s);
  cycle(goodSample(testing::bruteForce("203.0.113.9", now_)));
  EXPECT_EQ(agent_->modules().at("ids"), "error: nft: exit status 1: sin permiso");
  // Blocks are announced only after ApplyIDS succeeds, so a failed plan never claims a rule that
  // is not installed.
  EXPECT_TRUE(eventsOf(*agent_, "ids.blocked").empty());
  ASSERT_EQ(agent_->State.IDSLeases.size(), 1u);

  // applied is still false after the failure, so the plan is repeated. This happens before the
  // poll's timing is checked, so one second is enough.
  agent_->syncIDS(context_, now_.Add(1s));
  ASSERT_EQ(runner_->Steps.size(), 2u);
  EXPECT_THAT(runner_->Steps.back().Input, HasSubstr("203.0.113.9"));
  EXPECT_TRUE(agent_->ids->applied);
}

// A lease leaves at the tick after it ends, and a poll's inventory may
// protect an address blocked before: a block due before that tick is
// installed at once, with the leases still in force, and announced.
TEST_F(IDSDriverTest, LeasesOutOfForceNeverHoldBackANewBlock) {
  cycle(goodSample());
  // Written straight into the state, leaving applied true, as if it had been installed earlier.
  agent_->State.IDSLeases = {{.IP = "203.0.113.5", .Until = kNow.Add(3s)}};
  advance(2s);
  // Does by hand what cycle does, because the clock must move between the start of the poll and
  // the handling of its result.
  source_->Set(goodSample(testing::bruteForce("203.0.113.9", now_)));
  agent_->syncIDS(context_, now_);
  ASSERT_EQ(agent_->State.IDSLeases.size(), 1u) << "the tick before its end keeps the lease";
  auto result = testing::awaitIDSResult(*agent_);
  ASSERT_TRUE(result.has_value());
  advance(1500ms);  // the lease ended half a second ago
  // The time is now 3.5 seconds after the start and the old lease ended at 3. installIDSBlocks
  // filters the leases before it builds the plan, so the ended one cannot have it refused.
  agent_->handleIDS(context_, now_, std::move(*result));

  EXPECT_THAT(summariesOf(*agent_, "ids.blocked"), ElementsAre("Regla IDS temporal para 203.0.113.9"));
  EXPECT_THAT(agent_->State.IDSLeases, ElementsAre(enforce::IDSLease{.IP = "203.0.113.9", .Until = now_.Add(5min)}));
  EXPECT_THAT(nftScripts(*runner_).back(), HasSubstr("elements = { 203.0.113.9 timeout 300s }"));
  EXPECT_TRUE(agent_->ids->applied);
  EXPECT_TRUE(eventsOf(*agent_, "module.error").empty());

  advance(2s);
  ids::Sample protecting = goodSample(testing::bruteForce("203.0.113.10", now_));
  // The address just blocked becomes protected. The synchronisation inside cycle still keeps its
  // lease by the previous inventory; the new one arrives with the result, and installIDSBlocks
  // drops the lease in the same step that adds 203.0.113.10.
  protecting.Protected.push_back("203.0.113.9");
  cycle(protecting);
  EXPECT_THAT(summariesOf(*agent_, "ids.blocked"),
              ElementsAre("Regla IDS temporal para 203.0.113.9", "Regla IDS temporal para 203.0.113.10"));
  EXPECT_THAT(agent_->State.IDSLeases, ElementsAre(enforce::IDSLease{.IP = "203.0.113.10", .Until = now_.Add(5min)}));
  EXPECT_THAT(nftScripts(*runner_).back(), HasSubstr("elements = { 203.0.113.10 timeout 300s }"));
  EXPECT_TRUE(eventsOf(*agent_, "module.error").empty());
  auto saved = Load(dir_.Path("state.json"));
  ASSERT_TRUE(saved.has_value());
  // The save at the end of handleIDS comes after the filtering, so the dropped lease is not on
  // disk either.
  EXPECT_EQ(saved->IDSLeases, agent_->State.IDSLeases);
}

TEST_F(IDSDriverTest, DryRunAndOneOffCyclesTouchNothing) {
  auto dry = std::make_shared<enforce::DryRunner>();
  agent_->Runner = dry;
  // A dry run is only reported as simulated while no source is set; with one, syncIDS would go on
  // to plans and polls.
  agent_->ids->source.reset();
  agent_->syncIDS(context_, now_);
  EXPECT_EQ(agent_->modules().at("ids"), "simulado");
  EXPECT_TRUE(dry->Steps.empty());
  EXPECT_FALSE(agent_->ids->busy);

  agent_->Runner = runner_;
  // When not live, syncIDS returns before it checks the leases, so even one that no inventory
  // supports stays as it is.
  agent_->setLive(false);
  agent_->State.IDSLeases = {{.IP = "203.0.113.9", .Until = kNow.Add(3min)}};
  agent_->syncIDS(context_, now_);
  EXPECT_TRUE(runner_->Steps.empty());
  EXPECT_EQ(agent_->State.IDSLeases.size(), 1u);
  EXPECT_EQ(source_->polls.load(), 0);
}

TEST_F(IDSDriverTest, InvalidSettingsAreReportedOnceAndTreatedAsOff) {
  // Normalisation refuses this mode, and syncIDS then forces the settings to disabled although the
  // policy enables them.
  agent_->State.Policy->Document.IDS.Mode = "bogus";
  agent_->syncIDS(context_, now_);
  agent_->syncIDS(context_, now_.Add(1s));
  // The first call reports after the settings change has cleared lastError. The second sees the
  // same settings, so lastError still holds the text and no event is emitted.
  EXPECT_THAT(summariesOf(*agent_, "module.error"), ElementsAre("IDS: modo IDS no válido"));
  // As nothing is owned, the status of a module that is off replaces the error set just before;
  // the event alone keeps the reason.
  EXPECT_EQ(agent_->modules().at("ids"), "apagado");
  EXPECT_FALSE(agent_->ids->policy.Enabled);
  EXPECT_EQ(source_->polls.load(), 0);
}

TEST_F(IDSDriverTest, RepeatedErrorsAreReportedOnceUntilAnotherComes) {
  ids::Sample sample = goodSample();
  // An entry in Errors is reported but does not make the inventory incomplete; that is for
  // SafetyError alone.
  sample.Errors = {base::Error("TCP: ss: no encontrado")};
  cycle(sample);
  advance(2s);
  cycle(sample);
  EXPECT_EQ(agent_->modules().at("ids"), "error: TCP: ss: no encontrado");
  // The two errors are joined into one text with a line break. It differs from lastError, so it is
  // reported although its first half is known.
  sample.Errors.push_back(base::Error("auth.log/secure no legibles; sin fallback sshd"));
  advance(2s);
  cycle(sample);
  EXPECT_THAT(summariesOf(*agent_, "module.error"),
              ElementsAre("IDS: TCP: ss: no encontrado",
                          "IDS: TCP: ss: no encontrado\nauth.log/secure no legibles; sin fallback sshd"));
}

TEST_F(IDSDriverTest, OnePollInFlightAndStaleResultsDropped) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the poll until release is set. The lambda uses the test's locals by reference, so the
  // test waits for the poll's result before it ends.
  source_->Set([&](const base::Context&, ids::Cursor& cursor) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    cursor.Journal = "late";
    return goodSample(testing::bruteForce("203.0.113.9", kNow));
  });
  agent_->syncIDS(context_, now_);
  // Ticks at 3, 6, 9, 12 and 15 seconds, all past the earliest next start: busy is what holds back
  // a second poll.
  for (int i = 1; i <= 5; ++i) agent_->syncIDS(context_, now_.Add(std::chrono::seconds(3 * i)));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto result = testing::awaitIDSResult(*agent_);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(source_->polls.load(), 1);

  // The policy changed meanwhile: the result is dropped and the next poll can start.
  setPolicy(2, "block");
  // The result carries version 1 and the policy is now 2. handleIDS clears busy before it compares
  // them; otherwise a dropped result would stop polling for good.
  agent_->handleIDS(context_, now_, std::move(*result));
  EXPECT_FALSE(agent_->ids->busy);
  EXPECT_TRUE(eventsOf(*agent_, "ids.detected").empty());
  // A dropped result must not move the cursor either, or the evidence it had read would be
  // skipped.
  EXPECT_EQ(agent_->State.IDSCursor.Journal, "");
  source_->Set(goodSample());
  agent_->syncIDS(context_, now_.Add(20s));
  ASSERT_TRUE(testing::awaitIDSResult(*agent_).has_value());
  EXPECT_EQ(source_->polls.load(), 2);
}

TEST_F(IDSDriverTest, CleanupRemovesWhatsOwnedAndKeepsItOnFailure) {
  EXPECT_THAT(agent_->cleanupIDS(context_), IsOk());
  EXPECT_TRUE(runner_->Steps.empty()) << "nothing owned, nothing run";

  agent_->State.IDSLeases = {{.IP = "203.0.113.9", .Until = kNow.Add(3min)}};
  agent_->State.IDSOwned = true;
  auto failing = std::make_shared<ScriptedRunner>(
      [](const enforce::Step&) { return enforce::StepOutput{.status = base::Fail("nft: exit status 1")}; });
  agent_->Runner = failing;
  // The error returns before the leases and the ownership are cleared, so a later cleanup knows
  // what to remove.
  EXPECT_THAT(agent_->cleanupIDS(context_), IsErrorWith(HasSubstr("nft: exit status 1")));
  EXPECT_EQ(agent_->State.IDSLeases.size(), 1u);
  EXPECT_TRUE(agent_->State.IDSOwned);

  agent_->Runner = runner_;
  EXPECT_THAT(agent_->cleanupIDS(context_), IsOk());
  EXPECT_EQ(nftScripts(*runner_), (std::vector<std::string>{"add table inet vantor_ids\ndelete table inet vantor_ids\n"}));
  EXPECT_TRUE(agent_->State.IDSLeases.empty());
  EXPECT_FALSE(agent_->State.IDSOwned);
  auto saved = Load(dir_.Path("state.json"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_FALSE(saved->IDSOwned);
}

// The poll's completion with the console's addresses.

TEST(PollIDSTest, ConsoleAddressesAndTheirFailures) {
  const auto resolver = [](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "console.example") return std::vector<std::string>{"192.0.2.80", "2001:db8::80"};
    if (host == "empty.example") return std::vector<std::string>{};
    return base::Fail("no se pudo resolver " + host);
  };
  struct Case {
    // limit and safety are the expected texts after pollIDS; an empty safety means that no
    // SafetyError is expected.
    std::string server, mode, limit, safety;
    std::vector<std::string> protectedIPs;
  };
  // An unresolved, empty or invalid console is an error in either mode, and the other protected
  // addresses are still collected. No console at all matters in block mode only: detect mode
  // leaves the limit and SafetyError as the source gave them.
  const std::vector<Case> cases = {
      {"https://console.example:8443", "block", "solo tabla TCP", "",
       {"192.0.2.1", "192.0.2.80", "2001:db8::80", "198.51.100.7"}},
      {"https://unknown.example", "block", "solo tabla TCP", "no se pudo resolver la consola; bloqueo suspendido",
       {"192.0.2.1", "198.51.100.7"}},
      {"https://empty.example", "detect", "solo tabla TCP", "no se pudo resolver la consola; bloqueo suspendido",
       {"192.0.2.1", "198.51.100.7"}},
      {"::not a url", "block", "solo tabla TCP", "URL de consola no válida", {"192.0.2.1", "198.51.100.7"}},
      {"", "block", "solo tabla TCP; sin consola: solo detección", "sin consola: bloqueo suspendido",
       {"192.0.2.1", "198.51.100.7"}},
      {"", "detect", "solo tabla TCP", "", {"192.0.2.1", "198.51.100.7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.mode);
    auto source = std::make_shared<testing::ScriptedSource>();
    ids::Sample sample = goodSample();
    // Not empty, so that the missing console's text must be appended after a semicolon instead of
    // replacing it.
    sample.Limit = "solo tabla TCP";
    source->Set(sample);
    idsResult result = pollIDS(base::WithTimeout(base::Context(), 5s),
                               {.source = source,
                                .now = kNow,
                                .server = c.server,
                                .mode = c.mode,
                                .endpoints = {{.IP = "198.51.100.7", .Port = 443}},
                                .version = 7,
                                .resolve = resolver});
    EXPECT_EQ(result.version, 7);
    EXPECT_EQ(result.sample.Protected, c.protectedIPs);
    EXPECT_EQ(result.sample.Limit, c.limit);
    if (c.safety.empty()) {
      EXPECT_FALSE(result.sample.SafetyError.has_value());
    } else {
      ASSERT_TRUE(result.sample.SafetyError.has_value());
      EXPECT_EQ(result.sample.SafetyError->message(), c.safety);
    }
  }
}

TEST(PollIDSTest, ResolutionPastTheDeadlineIsDropped) {
  // The resolver never answers until the test ends; the poll still ends by
  // its deadline, and the late answer goes nowhere.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The task that runs this outlives pollIDS, so it shares ownership of both flags instead of
  // referring to locals.
  const hostResolver slow = [gate, answered](const std::string&) -> base::Result<std::vector<std::string>> {
    while (!gate->load()) std::this_thread::sleep_for(10ms);
    answered->store(true);
    return std::vector<std::string>{"192.0.2.80"};
  };
  auto source = std::make_shared<testing::ScriptedSource>();
  source->Set(goodSample());
  const auto started = std::chrono::steady_clock::now();
  idsResult result = pollIDS(base::WithTimeout(base::Context(), 300ms),
                             {.source = source, .now = kNow, .server = "https://console.example", .mode = "block",
                              .resolve = slow});
  // Far above the 300 ms limit, to allow for a slow machine, yet enough to show that the poll did
  // not wait for the resolver.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(result.sample.SafetyError.has_value());
  // pollIDS gives the same text for a timeout as for a failed lookup; the context's own error is
  // not passed on.
  EXPECT_EQ(result.sample.SafetyError->message(), "no se pudo resolver la consola; bloqueo suspendido");
  EXPECT_EQ(result.sample.Protected, std::vector<std::string>{"192.0.2.1"});
  gate->store(true);
  // Waits up to 500 times 10 ms, five seconds, for the released resolver to finish, which shows
  // that it was left running and not cancelled.
  for (int i = 0; i < 500 && !answered->load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(answered->load());
}

TEST(PollIDSTest, ErrorsAreFoundByIdentityInsideJoins) {
  auto source = std::make_shared<testing::ScriptedSource>();
  ids::Sample failed = goodSample();
  failed.SafetyError = base::Error("sin inventario completo de IP propias/gateways; bloqueo suspendido");
  source->Set(failed);
  // No server is given, so block mode joins the missing console to the source's own failure, the
  // source's first.
  idsResult result =
      pollIDS(base::WithTimeout(base::Context(), 5s), {.source = source, .now = kNow, .mode = "block"});
  ASSERT_TRUE(result.sample.SafetyError.has_value());
  EXPECT_TRUE(result.sample.SafetyError->Is(errNoConsole()));
  EXPECT_EQ(result.sample.SafetyError->message(),
            "sin inventario completo de IP propias/gateways; bloqueo suspendido\nsin consola: bloqueo suspendido");
}

}  // namespace
}  // namespace agent
