// Start-up checks: wrong usage gives 64, a wrong identity, directory or
// configuration file gives 77, and in every such case nothing is touched.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "supervisor/testing/harness.h"

namespace {

using namespace supervisor_testing;

// EX_USAGE and EX_NOPERM of sysexits. Which of the two comes back tells how far a run got: 64 for
// the argument checks, 77 for the identity and disk checks.
constexpr int kUsage = 64;
constexpr int kNoPermission = 77;

// A directory that does not exist: a path reaching it has passed the name
// checks, so the run ends at the opening of the directory with 77.
constexpr const char* kMissingRoot = "/nonexistent-supervisor-test";

// Needs no workspace, because its callers expect the run to end before an engine is started.
int RunWithArgs(std::vector<std::string> args) {
  return RunToEnd(Launch{.args = std::move(args)});
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct UsageCase {
  std::string name;
  std::vector<std::string> args;
  int want;
};

class UsageTest : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, ExitStatus) { EXPECT_EQ(RunWithArgs(GetParam().args), GetParam().want); }

// ConfigIn("sv-cd-abc123") gives "/nonexistent-supervisor-test/sv-cd-abc123/clamd.conf".
std::string ConfigIn(const std::string& dir_name, const std::string& file = "clamd.conf") {
  return std::string(kMissingRoot) + "/" + dir_name + "/" + file;
}

// A case that wants 77 has a valid name and fails only because the directory is missing.
// DoubleSlash is refused because cutting at the last slash leaves "/sv-cd-abc123/", whose last
// name is empty; ConfigUnderRoot leaves an empty string with no slash to find. NonAsciiByte has
// the right six bytes, so only the character check can refuse it, and its literal is split because
// the hex escape would otherwise swallow the digits after it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageTest,
    testing::Values(UsageCase{"NoArguments", {}, kUsage},
                    UsageCase{"OneArgument", {"/usr/sbin/clamd"}, kUsage},
                    UsageCase{"ThreeArguments", {"/e", ConfigIn("sv-cd-abc123"), "x"}, kUsage},
                    UsageCase{"RelativeEngine", {"clamd", ConfigIn("sv-cd-abc123")}, kUsage},
                    UsageCase{"EmptyEngine", {"", ConfigIn("sv-cd-abc123")}, kUsage},
                    UsageCase{"RelativeConfig", {"/e", "sv-cd-abc123/clamd.conf"}, kUsage},
                    UsageCase{"PrivateName", {"/e", ConfigIn("sv-cd-abc123")}, kNoPermission},
                    UsageCase{"UpperCaseAndDigits", {"/e", ConfigIn("sv-cd-XY0189")}, kNoPermission},
                    UsageCase{"FiveCharacters", {"/e", ConfigIn("sv-cd-abc12")}, kUsage},
                    UsageCase{"SevenCharacters", {"/e", ConfigIn("sv-cd-abc1234")}, kUsage},
                    UsageCase{"Underscore", {"/e", ConfigIn("sv-cd-abc_12")}, kUsage},
                    UsageCase{"NonAsciiByte", {"/e", ConfigIn("sv-cd-ab\xe9" "123")}, kUsage},
                    UsageCase{"UpperCasePrefix", {"/e", ConfigIn("SV-CD-abc123")}, kUsage},
                    UsageCase{"OtherFileName", {"/e", ConfigIn("sv-cd-abc123", "clamd.conf2")}, kUsage},
                    UsageCase{"FileNameCase", {"/e", ConfigIn("sv-cd-abc123", "Clamd.conf")}, kUsage},
                    UsageCase{"TrailingSlash", {"/e", ConfigIn("sv-cd-abc123", "clamd.conf/")}, kUsage},
                    UsageCase{"DoubleSlash", {"/e", "/sv-cd-abc123//clamd.conf"}, kUsage},
                    UsageCase{"ConfigUnderRoot", {"/e", "/clamd.conf"}, kUsage},
                    UsageCase{"PrivateDirUnderRoot", {"/e", "/sv-cd-abc123/clamd.conf"}, kNoPermission}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// A configuration path of exactly `length` bytes in a missing directory.
std::string ConfigPathOfLength(size_t length) {
  const std::string tail = "/sv-cd-abc123/clamd.conf";
  std::string path = kMissingRoot;
  // Fills the gap with folders of at most 100 letters, well below the usual 255-byte limit for one
  // name. The root takes 28 bytes and the tail 24, so 1023 leaves 971: nine pieces of 101 bytes
  // with their slash, then one of 62. A length below 52 would come out too long.
  while (path.size() + tail.size() < length) {
    path += "/" + std::string(std::min<size_t>(100, length - tail.size() - path.size() - 1), 'a');
  }
  path += tail;
  return path;
}

// CONFIG_PATH_MAX includes the final zero byte, so 1023 characters are the most that fit. The
// shorter path passes the text checks and then fails at the missing directory.
TEST(ConfigPathLength, LimitIs1023Bytes) {
  ASSERT_EQ(ConfigPathOfLength(1023).size(), 1023u);
  ASSERT_EQ(ConfigPathOfLength(1024).size(), 1024u);
  EXPECT_EQ(RunWithArgs({"/e", ConfigPathOfLength(1023)}), kNoPermission);
  EXPECT_EQ(RunWithArgs({"/e", ConfigPathOfLength(1024)}), kUsage);
}

// Names of the top level only: changed contents or modes would not show here.
std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Each spoil breaks a workspace that would otherwise be accepted, so a refusal can be put down to
// that change. Cases that give files away set needs_root.
struct DirCase {
  std::string name;
  std::function<void(Workspace&)> spoil;
  bool needs_root = false;
};

class PrivateDirTest : public testing::TestWithParam<DirCase> {};

TEST_P(PrivateDirTest, RefusedAndLeftUntouched) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  Workspace ws;
  GetParam().spoil(ws);
  // Taken after the spoiling, so that a difference can come only from the run.
  std::set<std::string> before = Listing(ws.dir);

  Launch launch = FakeEngineLaunch(ws);
  // The configuration is the second argument, and DirIsSymlink points ws.conf to a path through
  // its link.
  launch.args[1] = ws.conf.string();
  EXPECT_EQ(RunToEnd(launch), kNoPermission);

  EXPECT_EQ(Listing(ws.dir), before);
  EXPECT_FALSE(fs::exists(ws.report)) << "the engine was started";
}

// Modes must match exactly, so even the stricter 0400 is refused. The second hard link lies
// outside the private directory and shows only in the link count.
INSTANTIATE_TEST_SUITE_P(
    Checks, PrivateDirTest,
    testing::Values(
        DirCase{"DirMode0750", [](Workspace& ws) { chmod(ws.dir.c_str(), 0750); }},
        DirCase{"DirMode0701", [](Workspace& ws) { chmod(ws.dir.c_str(), 0701); }},
        DirCase{"ConfMode0644", [](Workspace& ws) { chmod(ws.conf.c_str(), 0644); }},
        DirCase{"ConfMode0400", [](Workspace& ws) { chmod(ws.conf.c_str(), 0400); }},
        DirCase{"ConfTwoLinks",
                [](Workspace& ws) { fs::create_hard_link(ws.conf, ws.base / "second-link"); }},
        DirCase{"ConfSymlink",
                [](Workspace& ws) {
                  // The target keeps its owner and mode and would pass by itself; it is the link
                  // that is refused.
                  fs::rename(ws.conf, ws.base / "real.conf");
                  fs::create_symlink(ws.base / "real.conf", ws.conf);
                }},
        DirCase{"ConfMissing", [](Workspace& ws) { fs::remove(ws.conf); }},
        DirCase{"ConfIsDirectory",
                [](Workspace& ws) {
                  fs::remove(ws.conf);
                  fs::create_directory(ws.conf);
                  // With the expected mode set, the refusal cannot come from the permission check.
                  chmod(ws.conf.c_str(), 0600);
                }},
        DirCase{"DirIsSymlink",
                [](Workspace& ws) {
                  // The path names a link to a directory that would pass.
                  fs::path link = ws.base / "sv-cd-link00";
                  fs::create_directory_symlink(ws.dir, link);
                  ws.conf = link / "clamd.conf";
                }},
        DirCase{"DirOfOtherUser", [](Workspace& ws) { chown(ws.dir.c_str(), kOtherUser, -1); },
                true},
        DirCase{"ConfOfOtherUser", [](Workspace& ws) { chown(ws.conf.c_str(), kOtherUser, -1); },
                true}),
    [](const testing::TestParamInfo<DirCase>& info) { return info.param.name; });

// 01700 masked with 0777 is 0700, so the run goes through to a normal clean-up.
TEST(PrivateDir, StickyBitIsNotAPermissionBit) {
  Workspace ws;
  chmod(ws.dir.c_str(), 01700);
  EXPECT_EQ(RunToEnd(FakeEngineLaunch(ws)), 0);
  EXPECT_FALSE(fs::exists(ws.dir));
}

// Copies the program with a set-id bit that makes an effective identity
// differ from the real one (root's).
class SetIdTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-id copy of another user";
    struct statvfs fs_info {};
    ASSERT_EQ(statvfs(ws_.base.c_str(), &fs_info), 0);
    // On such a mount the kernel ignores set-id bits, so the copy would run with a single identity
    // and not be refused.
    if (fs_info.f_flag & ST_NOSUID) GTEST_SKIP() << "temporary folder mounted nosuid";
    fs::copy_file(SUPERVISOR_PATH, copy_);
  }

  // Without full_usage the configuration argument is dropped, which leaves the engine alone and
  // makes the usage wrong.
  int RunCopy(uid_t owner, gid_t group, mode_t mode, bool full_usage = true) {
    EXPECT_EQ(chown(copy_.c_str(), owner, group), 0);
    // Must follow the chown, because Linux clears the set-id bits of an executable when its owner
    // or group changes.
    EXPECT_EQ(chmod(copy_.c_str(), mode), 0);
    Launch launch = FakeEngineLaunch(ws_);
    launch.program = copy_;
    if (!full_usage) launch.args.pop_back();
    return RunToEnd(launch);
  }

  Workspace ws_;
  // Declared after ws_, whose base folder it needs when it is initialised.
  fs::path copy_ = ws_.base / "set-id-supervisor";
};

// The real user stays 0 while the effective one becomes kOtherUser. The configuration still being
// there shows that no clean-up ran.
TEST_F(SetIdTest, SetUserIdIsRefused) {
  EXPECT_EQ(RunCopy(kOtherUser, 0, 04755), kNoPermission);
  EXPECT_TRUE(fs::exists(ws_.conf));
  EXPECT_FALSE(fs::exists(ws_.report));
}

// The owner is root here, so the user identities agree and only the group comparison can refuse
// the run.
TEST_F(SetIdTest, SetGroupIdIsRefused) {
  EXPECT_EQ(RunCopy(0, kOtherGroup, 02755), kNoPermission);
  EXPECT_TRUE(fs::exists(ws_.conf));
}

// Both the arguments and the identity are wrong; 64 rather than 77 shows which check comes first.
TEST_F(SetIdTest, UsageIsCheckedFirst) {
  EXPECT_EQ(RunCopy(kOtherUser, 0, 04755, /*full_usage=*/false), kUsage);
}

}  // namespace
