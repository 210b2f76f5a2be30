// Removal of the private directory: through the descriptor opened at the
// start, never following links, within the depth and entry limits, and by
// path only while the path still names that directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"

namespace {

using namespace supervisor_testing;

// EX_IOERR: clean_up gives it when an entry could not be removed, the path no longer names the
// checked directory, or the owner record failed.
constexpr int kIoError = 74;

int RunAndStop(const Workspace& ws) { return RunToEnd(FakeEngineLaunch(ws)); }

// Both the clamd.conf and the owner record count among the entries.
constexpr int kEntriesBesidesOurs = 2;
// Must equal the supervisor's REMOVE_MAX_ENTRIES, and the next constant REMOVE_MAX_DEPTH, or the
// boundary tests miss the boundary.
constexpr int kMaxEntries = 10000;
constexpr int kMaxDepth = 64;

// Nests the directories one inside the other and returns the innermost; with 0 levels that is top
// itself.
fs::path MakeChain(const fs::path& top, int levels) {
  fs::path deepest = top;
  for (int i = 0; i < levels; i++) {
    deepest /= "d";
    fs::create_directory(deepest);
  }
  return deepest;
}

TEST(CleanUp, RemovesTreeWithoutFollowingLinks) {
  Workspace ws;
  fs::path outside = ws.base / "outside";
  fs::create_directory(outside);
  WriteFile(outside / "keep", "keep");

  fs::create_directories(ws.dir / "db" / "nested");
  WriteFile(ws.dir / "db" / "nested" / "file", "x");
  ASSERT_EQ(mkfifo((ws.dir / "db" / "fifo").c_str(), 0600), 0);
  // Links are looked up without following, so they count as plain entries and only the link is
  // unlinked.
  fs::create_directory_symlink(outside, ws.dir / "link-to-dir");
  fs::create_symlink(outside / "keep", ws.dir / "db" / "link-to-file");

  EXPECT_EQ(RunAndStop(ws), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws.dir)));
  EXPECT_EQ(ReadFile(outside / "keep"), "keep");
}

// A foreign entry marks the run as failed but the loop goes on, so our own files still go. The
// foreign directory is never entered, which is why "inner", still owned by root, survives too.
TEST(CleanUp, EntriesOfAnotherUserSurviveAndGive74) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Workspace ws;
  WriteFile(ws.dir / "foreign", "theirs");
  ASSERT_EQ(chown((ws.dir / "foreign").c_str(), kOtherUser, kOtherGroup), 0);
  fs::create_directory(ws.dir / "foreign-dir");
  WriteFile(ws.dir / "foreign-dir" / "inner", "theirs too");
  ASSERT_EQ(chown((ws.dir / "foreign-dir").c_str(), kOtherUser, kOtherGroup), 0);
  WriteFile(ws.dir / "ours", "ours");

  EXPECT_EQ(RunAndStop(ws), kIoError);
  EXPECT_EQ(ReadFile(ws.dir / "foreign"), "theirs");
  EXPECT_EQ(ReadFile(ws.dir / "foreign-dir" / "inner"), "theirs too");
  EXPECT_FALSE(fs::exists(ws.dir / "ours"));
  EXPECT_FALSE(fs::exists(ws.conf));
}

// The private directory is depth 0, so the 64th "d" is read at depth 64, which the "greater than"
// check still allows.
TEST(CleanUp, TreeAtDepthLimitIsRemoved) {
  Workspace ws;
  WriteFile(MakeChain(ws.dir, kMaxDepth) / "file", "x");
  EXPECT_EQ(RunAndStop(ws), 0);
  EXPECT_FALSE(fs::exists(ws.dir));
}

// The 65th "d" is refused at depth 65, and that failure passes up through its parents, so the
// whole chain stays.
TEST(CleanUp, TreeBeyondDepthLimitGives74) {
  Workspace ws;
  MakeChain(ws.dir, kMaxDepth + 1);
  EXPECT_EQ(RunAndStop(ws), kIoError);
  EXPECT_TRUE(fs::exists(ws.dir / "d"));
}

// The count is shared by the whole tree, so the files sit in a subfolder.
void FillEntries(const Workspace& ws, int total) {
  fs::path many = ws.dir / "many";
  fs::create_directory(many);
  // The last 1 is the folder "many" itself. For a total of 10000 this makes 9997 files, plus
  // "many", clamd.conf and owner.json.
  for (int i = 0; i < total - kEntriesBesidesOurs - 1; i++) {
    WriteFile(many / std::to_string(i), "");
  }
}

TEST(CleanUp, EntryLimitIsInclusive) {
  Workspace ws;
  FillEntries(ws, kMaxEntries);
  EXPECT_EQ(RunAndStop(ws), 0);
  EXPECT_FALSE(fs::exists(ws.dir));
}

// Removal stops at entry 10001, when many files may already be gone, so only the directory itself
// is sure to remain.
TEST(CleanUp, MoreEntriesThanTheLimitGive74) {
  Workspace ws;
  FillEntries(ws, kMaxEntries + 1);
  EXPECT_EQ(RunAndStop(ws), kIoError);
  EXPECT_TRUE(fs::exists(ws.dir));
}

class MovedDirTest : public testing::Test {
 protected:
  // Runs the engine, then moves the private directory away while it runs.
  int RunAndMoveAway(const std::function<void()>& after_move) {
    Supervisor supervisor(FakeEngineLaunch(ws_));
    // The record is written after the directory is opened and the engine started, so from here the
    // move cannot upset the start-up checks.
    EXPECT_TRUE(WaitUntil([&] { return fs::exists(ws_.dir / "owner.json"); }));
    fs::rename(ws_.dir, moved_);
    after_move();
    supervisor.CloseInput();
    return supervisor.Wait();
  }

  Workspace ws_;
  fs::path moved_ = ws_.base / "sv-cd-moved0";
};

// Emptying works through the open descriptor and so follows the directory to its new name; the old
// path then names nothing, and rmdir is not tried.
TEST_F(MovedDirTest, RenamedDirectoryIsEmptiedButNotRemoved) {
  EXPECT_EQ(RunAndMoveAway([] {}), kIoError);
  EXPECT_TRUE(fs::is_empty(moved_));
  EXPECT_FALSE(fs::exists(ws_.dir));
}

// Here the old path does exist, but its inode differs from the one recorded at start-up.
TEST_F(MovedDirTest, DirectorySwappedInIsLeftAlone) {
  int status = RunAndMoveAway([&] {
    fs::create_directory(ws_.dir);
    WriteFile(ws_.dir / "precious", "data");
  });
  EXPECT_EQ(status, kIoError);
  EXPECT_EQ(ReadFile(ws_.dir / "precious"), "data");
  EXPECT_TRUE(fs::is_empty(moved_));
}

}  // namespace
