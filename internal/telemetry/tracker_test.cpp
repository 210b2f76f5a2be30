/*
 * These tests drive a Tracker through Observe and Seed, then read it back as lists of ids from
 * Ancestry and Recent. They pin down the eviction order, the places where the parent walk stops,
 * the limits on both lists and the lines parsePS accepts. Ancestry tests use a fixed start time,
 * as records are compared only with each other; Recent tests count back from the current time. One
 * test runs the real ps and looks for a child it has just started.
 */
#include "internal/telemetry/tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "internal/base/exec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::seconds;

// Without a start time the record is one that Recent skips and that the child-older-than-parent
// test lets through.
protocol::ProcessInfo trackedProc(int64_t pid, int64_t ppid, std::string path = "/bin/x", base::Time started = {}) {
  return {.PID = pid, .PPID = ppid, .Path = std::move(path), .StartedAt = started};
}

std::vector<int64_t> pids(const Chain& chain) {
  std::vector<int64_t> out;
  for (const auto& p : chain) out.push_back(p.PID);
  return out;
}

const base::Time kTrackStart = base::Time::Unix(1'700'000'000);

TEST(Tracker, ExecAfterForkReplacesTheRecordAndKeepsItsPlace) {
  Tracker t;
  // A start near the current time is needed, as Recent below looks back 60 s from now.
  const base::Time started = base::Time::Now().Add(-seconds(5));
  t.Observe(trackedProc(50, 1, "/bin/zsh", started));
  Chain chain = t.Observe({.PID = 50, .PPID = 1, .Path = "/usr/bin/curl", .Command = "curl x", .StartedAt = started});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].Path, "/usr/bin/curl");
  EXPECT_EQ(chain[0].Command, "curl x");
  EXPECT_THAT(pids(t.Recent(seconds(60))), ElementsAre(50));  // one entry in the id list

  // The re-recorded id keeps its first place, so it is the first to leave.
  for (int64_t pid = 100; pid < 100 + int64_t(kMaxTrackedProcesses) - 1; ++pid) t.Observe(trackedProc(pid, 1));
  // Id 50 and the 4095 ids from 100 to 4194 fill the tracker exactly, so nothing has left yet.
  EXPECT_EQ(t.Ancestry(50).size(), 1u);
  t.Observe(trackedProc(50, 1, "/bin/again"));
  // This is id number 4097. It evicts 50, although that was recorded again just before, and 100
  // stays as the next in line.
  t.Observe(trackedProc(9999, 1));
  EXPECT_THAT(t.Ancestry(50), IsEmpty());
  EXPECT_EQ(t.Ancestry(100).size(), 1u);
}

TEST(Tracker, AtMost4096Ids) {
  Tracker t;
  // The ids run from 2 to 4098, one more than fits, so only 2 leaves.
  for (int64_t pid = 2; pid < 2 + int64_t(kMaxTrackedProcesses) + 1; ++pid) {
    t.Observe(trackedProc(pid, 1, "/bin/x", kTrackStart.Add(seconds(pid))));
  }
  EXPECT_THAT(t.Ancestry(2), IsEmpty());
  EXPECT_EQ(t.Ancestry(3).size(), 1u);
  // A child of the forgotten id has no parent in its chain.
  EXPECT_THAT(pids(t.Observe(trackedProc(90000, 2))), ElementsAre(90000));
}

TEST(Tracker, AncestryWalk) {
  Tracker t;
  t.Observe(trackedProc(10, 1, "/sbin/launchd", kTrackStart));
  t.Observe(trackedProc(20, 10, "/bin/zsh", kTrackStart.Add(seconds(1))));
  EXPECT_THAT(pids(t.Observe(trackedProc(30, 20, "/usr/bin/curl", kTrackStart.Add(seconds(2))))), ElementsAre(10, 20, 30));
  EXPECT_THAT(t.Ancestry(12345), IsEmpty());
  // Parent reads the record of the id alone, as the last of its chain.
  EXPECT_EQ(t.Parent(30), 20);
  // The parent id comes back even though no record of id 1 exists yet.
  EXPECT_EQ(t.Parent(10), 1);
  EXPECT_EQ(t.Parent(12345), std::nullopt);

  // Id 40 was reused by a process younger than its supposed child.
  t.Observe(trackedProc(40, 10, "/bin/new", kTrackStart.Add(seconds(100))));
  // The parent started at 100 s and the child at 50 s, so the walk stops before adding 40 and
  // never reaches 10.
  EXPECT_THAT(pids(t.Observe(trackedProc(41, 40, "/bin/child", kTrackStart.Add(seconds(50))))), ElementsAre(41));
  // Records without start times (from ps) are not cut by that test.
  t.Observe(trackedProc(60, 10, "/bin/seeded"));
  // Id 60 has no start time, so neither its link to 61 nor the one to 10 is compared, and the walk
  // goes through to 10.
  EXPECT_THAT(pids(t.Observe(trackedProc(61, 60, "/bin/child", kTrackStart.Add(seconds(50))))), ElementsAre(10, 60, 61));

  // A parent id below 2, or the process's own id, ends the chain.
  t.Observe(trackedProc(1, 0, "/sbin/launchd"));
  // Id 1 has a record by now and is still left out, because the walk ends at a parent id below 2
  // without looking it up.
  EXPECT_THAT(pids(t.Observe(trackedProc(70, 1))), ElementsAre(70));
  EXPECT_THAT(pids(t.Observe(trackedProc(71, 0))), ElementsAre(71));
  EXPECT_THAT(pids(t.Observe(trackedProc(72, 72))), ElementsAre(72));
}

TEST(Tracker, ChainHoldsTheTwelveNearest) {
  Tracker t;
  // Thirteen generations, 100 to 112. The walk goes up from 112 and is full at 101, so the root,
  // 100, is the one missing.
  for (int64_t gen = 0; gen < 13; ++gen) t.Observe(trackedProc(100 + gen, gen == 0 ? 1 : 100 + gen - 1));
  Chain chain = t.Ancestry(112);
  ASSERT_EQ(chain.size(), kMaxChain);
  EXPECT_EQ(chain.front().PID, 101);
  EXPECT_EQ(chain.back().PID, 112);
}

TEST(Tracker, RecentNewestThirtyOldestFirst) {
  Tracker t;
  const base::Time tenAgo = base::Time::Now().Add(-seconds(10));
  t.Observe(trackedProc(5, 1, "/bin/old", base::Time::Now().Add(-seconds(500))));
  // Forty ids qualify, 1000 to 1039; the newest thirty start at 1010.
  for (int64_t pid = 1000; pid < 1040; ++pid) t.Observe(trackedProc(pid, 1, "/bin/x", tenAgo));
  // Recorded last, so Recent meets it first; it must not use up one of the thirty places.
  t.Observe(trackedProc(7, 1, "/bin/seeded"));  // no start time: never counts
  Chain recent = t.Recent(seconds(120));
  ASSERT_EQ(recent.size(), kMaxRecent);
  EXPECT_EQ(recent.front().PID, 1010);
  EXPECT_EQ(recent.back().PID, 1039);
  // The processes started 10 s ago, outside a 5 s window.
  EXPECT_THAT(t.Recent(seconds(5)), IsEmpty());
}

TEST(Tracker, ParsePS) {
  auto darwin = base::ReadFile(std::string(TESTDATA_DIR) + "/ps/darwin.txt");
  ASSERT_TRUE(darwin);
  auto records = parsePS(*darwin);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0], trackedProc(1, 0, "/sbin/launchd"));
  EXPECT_EQ(records[2], trackedProc(498, 1, "/Applications/Microsoft Word.app/Contents/MacOS/Microsoft Word"));
  EXPECT_EQ(records[3], trackedProc(512, 498, "/bin/sh"));

  auto linux = base::ReadFile(std::string(TESTDATA_DIR) + "/ps/linux.txt");
  ASSERT_TRUE(linux);
  auto linuxRecords = parsePS(*linux);
  ASSERT_EQ(linuxRecords.size(), 12u);
  EXPECT_EQ(linuxRecords[3], trackedProc(4, 2, "kworker/R-rcu_gp"));

  // In turn: no path, no parent id, an empty line, a first field that is no number, and a second
  // one that is none.
  EXPECT_THAT(parsePS("1 2\n3\n\n x y z\n12 x z\n"), IsEmpty());
  // The tab inside the name stays; the carriage return at the end is trimmed.
  EXPECT_THAT(parsePS("5\t6\tname with\tblanks\r\n"), ElementsAre(trackedProc(5, 6, "name with\tblanks")));
  // One sign at most before the digits.
  EXPECT_THAT(parsePS("+7 -1 a\n+-5 1 b\n-+5 1 c\n++5 1 d\n8 +-1 e\n+ 1 f\n"), ElementsAre(trackedProc(7, -1, "a")));
}

TEST(Tracker, SeedFindsAChildOfThisTest) {
  VANTOR_REQUIRE_PATH("/bin/ps");
  auto child = base::Process::Start({.argv = {"sleep", "30"}});
  ASSERT_TRUE(child) << child.error().message();
  Tracker t;
  Seed(t);
  Chain chain = t.Ancestry((*child)->pid());
  // Stops the test here if the parent is missing, since the last check reads the record before the
  // last.
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(chain.back().Path, "sleep");
  EXPECT_EQ(chain.back().PPID, ::getpid());
  EXPECT_EQ(chain[chain.size() - 2].PID, ::getpid());
}

TEST(Tracker, SeedThatFailsLeavesTheTrackerAsItWas) {
  Tracker t;
  t.Observe(trackedProc(10, 1));
  Seed(t, [] { return base::Result<std::string>(base::Fail("ps: estado de salida 1")); });
  EXPECT_EQ(t.Ancestry(10).size(), 1u);
  // Seeding adds to what is there: 20 comes from this output, while its parent 10 was recorded
  // before the failed run.
  Seed(t, [] { return base::Result<std::string>("  20    10 /bin/zsh\n"); });
  EXPECT_THAT(pids(t.Ancestry(20)), ElementsAre(10, 20));
}

}  // namespace
}  // namespace telemetry
