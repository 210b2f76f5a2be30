#include "internal/enforce/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <ranges>

#include "internal/base/exec.h"
#include "internal/base/gofmt.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;

constexpr char kBegin[] = "# BEGIN Sentrovane managed block\n";
constexpr char kEnd[] = "# END Sentrovane managed block\n";
constexpr char kSystem[] = "127.0.0.1 localhost\n::1 localhost\n";

std::string Block(std::string_view lines) { return kBegin + std::string(lines) + kEnd; }

struct RenderCase {
  std::string name;
  std::string current;
  std::vector<std::string> domains;
  std::string want;
};

TEST(RenderHostsTest, Cases) {
  const std::string example = "0.0.0.0 example.com\n:: example.com\n0.0.0.0 www.example.com\n:: www.example.com\n";
  const std::vector<RenderCase> cases = {
      {"no block, no domains", kSystem, {}, kSystem},
      {"empty file", "", {"example.com"}, Block(example)},
      {"two labels give four lines", kSystem, {"example.com"}, kSystem + Block(example)},
      {"www domain gives two lines", kSystem, {"www.a-b.org"}, kSystem + Block("0.0.0.0 www.a-b.org\n:: www.a-b.org\n")},
      {"order and repeats kept",
       "",
       {"www.b.io", "www.b.io", "www.a.io"},
       Block("0.0.0.0 www.b.io\n:: www.b.io\n0.0.0.0 www.b.io\n:: www.b.io\n0.0.0.0 www.a.io\n:: www.a.io\n")},
      {"line feed added before the block", "127.0.0.1 localhost", {"example.com"},
       "127.0.0.1 localhost\n" + Block(example)},
      {"block removed", kSystem + Block(example), {}, kSystem},
      {"added line feed stays after removal", "127.0.0.1 localhost\n" + Block(example), {}, "127.0.0.1 localhost\n"},
      {"block without final line feed removed", std::string(kSystem) + kBegin + "# END Sentrovane managed block", {},
       kSystem},
      {"block in the middle moves to the end", "a\n" + Block("x\n") + "b\n", {"www.c.de"},
       "a\nb\n" + Block("0.0.0.0 www.c.de\n:: www.c.de\n")},
      {"two blocks: the first is replaced", Block("x\n") + Block("y\n"), {}, Block("y\n")},
      {"markers inside a line", "a # BEGIN Sentrovane managed block b\nc # END Sentrovane managed block d\n", {},
       "a  d\n"},
  };
  for (const RenderCase& c : cases) {
    auto got = RenderHosts(c.current, c.domains);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(RenderHostsTest, RefusesDamagedBlock) {
  for (std::string current : {std::string(kSystem) + kBegin, std::string(kSystem) + kEnd, std::string(kEnd) + kBegin}) {
    EXPECT_THAT(RenderHosts(current, {"example.com"}),
                IsErrorWith("bloque administrado corrupto en hosts: no se modifica"));
    EXPECT_THAT(RenderHosts(current, {}), IsErrorWith("bloque administrado corrupto en hosts: no se modifica"));
  }
}

TEST(RenderHostsTest, RefusesNamesOutsideThePattern) {
  for (const std::string& bad : std::vector<std::string>{"*.a.com", "x.co1", "a_b.com", "Upper.com", "com", "a.com.", "", "a..com",
                          std::string(64, 'a') + ".com", "a.com\nb.com"}) {
    EXPECT_THAT(RenderHosts(kSystem, {"ok.com", bad}), IsErrorWith("dominio no válido: " + base::Quote(bad))) << bad;
  }
}

// For any text without markers, adding a block and taking it away again
// gives the text back, with a final line feed.
TEST(RenderHostsTest, BlockRoundTripKeepsText) {
  std::mt19937 random(7);
  const std::string alphabet = "ab #\n\t0.:\r\xc3\xa9";
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (size_t n = random() % 40; n > 0; --n) text += alphabet[random() % alphabet.size()];
    auto with = RenderHosts(text, {"example.com"});
    ASSERT_THAT(with, IsOk());
    auto without = RenderHosts(*with, {});
    ASSERT_THAT(without, IsOk());
    const std::string want = text.empty() || text.back() == '\n' ? text : text + "\n";
    EXPECT_EQ(*without, want) << base::Quote(text);
  }
}

TEST(HostsPathTest, Platforms) {
  EXPECT_EQ(HostsPath("darwin"), "/etc/hosts");
  EXPECT_EQ(HostsPath("linux"), "/etc/hosts");
  EXPECT_EQ(HostsPath("plan9"), "/etc/hosts");
  base::testing::ScopedEnv root("SystemRoot", "C:\\Windows");
  EXPECT_EQ(HostsPath("windows"), "C:\\Windows/System32/drivers/etc/hosts");
}

struct stat Stat(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(ApplyHostsTest, WritesOnlyWhenTheTextChanges) {
  base::testing::TempDir dir;
  const std::string hosts = dir.Write("hosts", kSystem, 0640);
  const timespec old_time{.tv_sec = 1000000000, .tv_nsec = 0};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), times, 0), 0);

  EXPECT_THAT(ApplyHosts(hosts, {}), IsOk());
  EXPECT_EQ(Stat(hosts).st_mtim.tv_sec, old_time.tv_sec);

  EXPECT_THAT(ApplyHosts(hosts, {"www.example.com"}), IsOk());
  EXPECT_EQ(ReadFile(hosts), kSystem + Block("0.0.0.0 www.example.com\n:: www.example.com\n"));
  EXPECT_EQ(Stat(hosts).st_mode & 07777, 0640u);

  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), times, 0), 0);
  const ino_t inode = Stat(hosts).st_ino;
  EXPECT_THAT(ApplyHosts(hosts, {"www.example.com"}), IsOk());
  EXPECT_EQ(Stat(hosts).st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_EQ(Stat(hosts).st_ino, inode);

  EXPECT_THAT(ApplyHosts(hosts, {}), IsOk());
  EXPECT_EQ(ReadFile(hosts), kSystem);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ApplyHostsTest, RefusalsLeaveTheFileByteIdentical) {
  base::testing::TempDir dir;
  for (std::string content : {std::string(kSystem) + kBegin, std::string(kEnd) + "x\n" + kBegin,
                              std::string("no final line feed")}) {
    const std::string hosts = dir.Write("hosts", content);
    EXPECT_FALSE(ApplyHosts(hosts, {"Upper.com"}));
    EXPECT_FALSE(ApplyHosts(hosts, {"ok.com", "*.a.com"}));
    EXPECT_EQ(ReadFile(hosts), content);
  }
}

TEST(ApplyHostsTest, MissingFileIsNotCreated) {
  base::testing::TempDir dir;
  EXPECT_FALSE(ApplyHosts(dir.Path("hosts"), {"example.com"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("hosts")));
}

// Runs replaceFile in a child process when the test binary is started by
// the tests below; a no-op in an ordinary run.
TEST(ReplaceFileHelper, FromEnvironment) {
  const char* path = std::getenv("VANTOR_REPLACE_PATH");
  if (path == nullptr) return;
  base::Status replaced = replaceFile(path, std::getenv("VANTOR_REPLACE_DATA"), 0644);
  if (!replaced) std::fprintf(stderr, "%s\n", replaced.error().message().c_str());
  std::_Exit(replaced ? 0 : 3);
}

base::RunOutput RunHelper(std::vector<std::string> prefix, const std::string& path, const std::string& data) {
  prefix.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  prefix.push_back("--gtest_filter=ReplaceFileHelper.FromEnvironment");
  return base::Run(base::Context(),
                   {.argv = prefix, .env = {{"VANTOR_REPLACE_PATH", path}, {"VANTOR_REPLACE_DATA", data}}},
                   {.capture = base::Capture::kMerged});
}

TEST(ReplaceFileTest, SyncsBeforeRenameAndFolderAfter) {
  VANTOR_REQUIRE_TOOL("strace");
  base::testing::TempDir dir;
  const std::string hosts = dir.Write("hosts", "old\n");
  const std::string trace = dir.Path("trace");
  base::RunOutput ran = RunHelper({"strace", "-f", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                                  hosts, "new\n");
  ASSERT_THAT(ran.status, IsOk()) << ran.out;
  EXPECT_EQ(ReadFile(hosts), "new\n");
  std::vector<std::string> calls;
  for (std::string_view line : base::testing::ReadFile(trace) | std::views::split('\n') |
                                   std::views::transform([](auto r) { return std::string_view(r); })) {
    if (line.find("fsync(") != std::string_view::npos) calls.push_back("fsync");
    if (line.find("rename") != std::string_view::npos && line.find(".vantor-") != std::string_view::npos) {
      calls.push_back("rename");
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"fsync", "rename", "fsync"}));
}

// A container's hosts file is a bind mount: the rename over it fails with
// EBUSY, and in a read-only folder no sibling can be made at all. Both times
// the data goes through the mount in place.
TEST(ReplaceFileTest, BindMountedFileIsWrittenThroughTheMount) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("unshare");
  const std::vector<std::pair<std::string, std::string>> setups = {
      {"rename fails", "mount --bind \"$0\" \"$1\""},
      {"read-only folder",
       "mount --bind \"$2\" \"$2\" && mount -o remount,bind,ro \"$2\" && mount --bind \"$0\" \"$1\""},
  };
  for (const auto& [name, mounts] : setups) {
    base::testing::TempDir dir;
    const std::string etc = dir.Mkdir("etc");
    const std::string hosts = dir.Write("etc/hosts", "container view\n");
    const std::string backing = dir.Write("backing", "host file\n", 0644);
    const std::string data = "127.0.0.1 localhost\n" + Block("0.0.0.0 www.x.io\n:: www.x.io\n");
    base::RunOutput ran = RunHelper({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     mounts + " && shift 2 && exec \"$@\"", backing, hosts, etc},
                                    hosts, data);
    ASSERT_THAT(ran.status, IsOk()) << name << "\n" << ran.out;
    EXPECT_EQ(ReadFile(backing), data) << name;
    EXPECT_EQ(ReadFile(hosts), "container view\n") << name;
    for (const auto& entry : std::filesystem::directory_iterator(etc)) {
      EXPECT_EQ(entry.path().filename(), "hosts") << name;
    }
  }
}

}  // namespace
}  // namespace enforce
