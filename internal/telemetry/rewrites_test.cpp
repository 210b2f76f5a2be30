#include "internal/telemetry/rewrites.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace telemetry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kT0 = base::Time::Unix(1'700'000'000);

FileActivity renameAt(int64_t pid, int64_t ppid, int i, base::Duration at) {
  const std::string name = "/Users/ana/Documents/a" + std::to_string(i) + ".docx";
  return {.PID = pid, .Op = "rename", .Path = name + ".enc", .OldPath = name, .PPID = ppid, .At = kT0.Add(at)};
}

FileActivity op(std::string what, std::string path, base::Duration at, int64_t pid = 500, int64_t ppid = 0) {
  return {.PID = pid, .Op = std::move(what), .Path = std::move(path), .PPID = ppid, .At = kT0.Add(at)};
}

// The indices of the events that gave a match, with the id the match named.
std::vector<std::pair<int, int64_t>> feed(Rewrites& r, const std::vector<FileActivity>& events) {
  std::vector<std::pair<int, int64_t>> out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (auto m = r.Observe(events[i])) out.emplace_back(int(i), m->PID);
  }
  return out;
}

Rewrites standard() { return Rewrites(seconds(10), 20, 30); }

TEST(Rewrites, TwentyRenamesReportOncePerMinute) {
  Rewrites r = standard();
  std::vector<FileActivity> events;
  for (int i = 1; i <= 20; ++i) events.push_back(renameAt(500, 0, i, milliseconds(400 * i)));  // 0.4 s .. 8 s
  // Within the next 60 s: over the threshold, yet no second report.
  for (int i = 21; i <= 25; ++i) events.push_back(renameAt(500, 0, i, seconds(8) + milliseconds(100 * (i - 20))));
  for (int i = 26; i <= 40; ++i) events.push_back(renameAt(500, 0, i, seconds(8) + seconds(3 * (i - 25))));
  // 68 s: 60 s after the report, with 20 renames in the last 10 s (at 58.4 .. 68 s).
  for (int i = 41; i <= 60; ++i) events.push_back(renameAt(500, 0, i, seconds(58) + milliseconds(500 * (i - 40))));
  auto matches = feed(r, events);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0], std::make_pair(19, int64_t(500)));
  EXPECT_EQ(events[matches[1].first].At.Sub(events[19].At) >= seconds(60), true);
  EXPECT_EQ(matches[1].second, 500);

  auto m = standard().Observe(renameAt(1, 0, 1, {}));
  EXPECT_FALSE(m);
  Rewrites once(seconds(10), 1, 30);
  auto first = once.Observe(renameAt(7, 0, 1, {}));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Behavior{"mass_file_rewrite", "Reescritura masiva de archivos (posible ransomware)", "T1486",
                              "critical", true, 7}));
}

TEST(Rewrites, WhatCounts) {
  struct Case {
    FileActivity event;
    bool counts;
  } cases[] = {
      {{.Op = "rename", .Path = "/d/x.jpg.LOCKED"}, true},
      {{.Op = "rename", .Path = "/d/a.pdf", .OldPath = "/d/a.docx"}, true},
      {{.Op = "rename", .Path = "/d/b.docx", .OldPath = "/d/a.docx"}, false},
      {{.Op = "rename", .Path = "/d/a.DOCX", .OldPath = "/d/a.docx"}, false},
      {{.Op = "rename", .Path = "/d/notes.txt.bak", .OldPath = "/d/notes.txt"}, false},
      {{.Op = "rename", .Path = "/d/~WRL0001.tmp", .OldPath = "/d/a.docx"}, false},  // an editor's safe save
      {{.Op = "rename", .Path = "/d/report.enc", .OldPath = "/d/report"}, false},
      {{.Op = "rename", .Path = "/d/a", .OldPath = "/d/a.docx"}, true},  // the empty extension differs too
      {{.Op = "rename", .Path = "C:\\Users\\ana\\plan.XLSX.crypt"}, true},
      {{.Op = "rename", .Path = "/d.docx/x.enc"}, false},  // only the base name counts
      {{.Op = "delete", .Path = "/d/x.PDF"}, true},
      {{.Op = "delete", .Path = "/d/x.md"}, false},
      {{.Op = "delete", .Path = "C:\\Users\\ana\\plan.xlsx"}, true},
      {{.Op = "create", .Path = "/d/anything"}, true},
      {{.Op = "write", .Path = "/d/x.docx"}, false},
  };
  for (const auto& c : cases) {
    // Thresholds of 1: a counted rename reports at once; a counted deletion
    // reports once a creation is there too, and the other way round.
    Rewrites r(seconds(10), 1, 1);
    FileActivity e = c.event;
    e.PID = 42;
    e.At = kT0;
    if (e.Op == "delete") r.Observe({.PID = 42, .Op = "create", .Path = "/d/new", .At = kT0});
    if (e.Op == "create") r.Observe({.PID = 42, .Op = "delete", .Path = "/d/old.doc", .At = kT0});
    EXPECT_EQ(r.Observe(e).has_value(), c.counts) << e.Op << " " << e.OldPath << " -> " << e.Path;
  }
  EXPECT_TRUE(documentPath("x.PDF"));
  EXPECT_FALSE(appended("report.enc"));
  EXPECT_TRUE(appended("budget.xlsx.crypt"));
}

TEST(Rewrites, ReplaceNeedsBothCountsInTheWindow) {
  auto run = [](int deletes, int creates, base::Duration createStart, base::Duration createStep) {
    Rewrites r = standard();
    std::vector<FileActivity> events;
    for (int i = 0; i < creates; ++i) events.push_back(op("create", "/d/n" + std::to_string(i), createStart + createStep * i));
    for (int i = 0; i < deletes; ++i) events.push_back(op("delete", "/d/f" + std::to_string(i) + ".doc", seconds(60) + milliseconds(100 * i)));
    return feed(r, events).size();
  };
  EXPECT_EQ(run(30, 30, seconds(58), milliseconds(50)), 1u);
  EXPECT_EQ(run(30, 29, seconds(58), milliseconds(50)), 0u);
  EXPECT_EQ(run(30, 30, {}, seconds(2)), 0u);  // creations spread over the minute before
}

TEST(Rewrites, SpreadRenamesNeverReport) {
  Rewrites r = standard();
  std::vector<FileActivity> events;
  for (int i = 0; i < 25; ++i) events.push_back(renameAt(500, 0, i, milliseconds(2400 * i)));
  EXPECT_TRUE(feed(r, events).empty());
}

TEST(Rewrites, ParentCounting) {
  // PPID 1, 0 or the process itself: counted for the process only.
  constexpr int64_t kSelf = -1;
  for (int64_t ppid : {int64_t(0), int64_t(1), kSelf}) {
    Rewrites r = standard();
    std::vector<FileActivity> events;
    for (int i = 0; i < 10; ++i) events.push_back(renameAt(500, ppid == kSelf ? 500 : ppid, i, milliseconds(100 * i)));
    for (int i = 10; i < 20; ++i) events.push_back(renameAt(600, ppid == kSelf ? 600 : ppid, i, milliseconds(100 * i)));
    EXPECT_TRUE(feed(r, events).empty()) << ppid;
  }
  // Two children of one parent, 10 renames each: the parent reaches 20.
  Rewrites r = standard();
  std::vector<FileActivity> events;
  for (int i = 0; i < 20; ++i) events.push_back(renameAt(i % 2 ? 501 : 502, 400, i, milliseconds(100 * i)));
  EXPECT_THAT(feed(r, events), ::testing::ElementsAre(std::make_pair(19, int64_t(400))));
}

TEST(Rewrites, ProcessAndParentCrossTogether) {
  Rewrites r = standard();
  std::vector<FileActivity> events;
  for (int i = 0; i < 20; ++i) events.push_back(renameAt(500, 400, i, milliseconds(100 * i)));
  // Another child of the parent right after: the parent's window already reported.
  events.push_back(renameAt(501, 400, 99, seconds(3)));
  EXPECT_THAT(feed(r, events), ::testing::ElementsAre(std::make_pair(19, int64_t(500))));
}

// Pruning shows in the report times: a window that is kept still holds its
// last report, a dropped one reports again at once.
TEST(Rewrites, PruningWhenFull) {
  Rewrites r(seconds(10), 1, 30);
  for (int64_t pid = 10; pid < 10 + int64_t(kMaxRewriteWindows); ++pid) {
    ASSERT_TRUE(r.Observe(renameAt(pid, 0, 1, pid == 10 ? seconds(100) : seconds(1))));
  }
  // At 105 s only pid 10 is busy; a new id drops the idle windows.
  EXPECT_TRUE(r.Observe(renameAt(9000, 0, 1, seconds(105))));
  EXPECT_FALSE(r.Observe(renameAt(10, 0, 2, seconds(106))));  // kept: reported 6 s ago
  EXPECT_TRUE(r.Observe(renameAt(11, 0, 2, seconds(106))));   // dropped: reports afresh

  // None idle: every window is dropped.
  Rewrites full(seconds(10), 1, 30);
  for (int64_t pid = 10; pid < 10 + int64_t(kMaxRewriteWindows); ++pid) full.Observe(renameAt(pid, 0, 1, seconds(1)));
  EXPECT_FALSE(full.Observe(renameAt(10, 0, 2, seconds(2))));
  EXPECT_TRUE(full.Observe(renameAt(9000, 0, 1, seconds(2))));
  EXPECT_TRUE(full.Observe(renameAt(10, 0, 3, seconds(3))));
}

TEST(Rewrites, ForgetStartsAfresh) {
  Rewrites r = standard();
  for (int i = 0; i < 19; ++i) r.Observe(renameAt(500, 0, i, milliseconds(100 * i)));
  r.Forget(500);
  r.Forget(12345);
  EXPECT_FALSE(r.Observe(renameAt(500, 0, 19, seconds(2))));
}

}  // namespace
}  // namespace telemetry
