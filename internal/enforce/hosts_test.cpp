/*
 * Tests the hosts block from pure text up to real processes and mounts. The render tests compare
 * whole texts, the apply tests work on files in a temporary folder, and the replace tests look at
 * system calls and bind mounts. Where a writer must be killed, traced or given its own mounts, the
 * test binary starts itself again with a filter that picks one ReplaceFileHelper test. An
 * environment variable tells that helper to do its work; without it the helper returns at once.
 */
#include "internal/enforce/hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <random>
#include <ranges>

#include "internal/base/exec.h"
#include "internal/base/gofmt.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace enforce {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using base::testing::ReadFile;

// The markers in hosts.cpp are private to that file, so their text is repeated here and must
// match. These copies include the line feed, which the originals do not.
constexpr char kBegin[] = "# BEGIN Sentrovane managed block\n";
constexpr char kEnd[] = "# END Sentrovane managed block\n";
constexpr char kSystem[] = "127.0.0.1 localhost\n::1 localhost\n";

// The lines passed in must end with a line feed, or the end marker would not stand on a line of
// its own.
std::string Block(std::string_view lines) { return kBegin + std::string(lines) + kEnd; }

// The wanted value is the whole file text, so a change outside the block fails a case just as a
// wrong block does.
struct RenderCase {
  std::string name;
  std::string current;
  std::vector<std::string> domains;
  std::string want;
};

// Removal always comes before appending. For "a", an old block and "b", the block is cut out to
// leave "a\nb\n" and the new one follows "b". With two blocks the search finds the first begin and
// the first end, so the second block stays as ordinary text.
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
      {"markers quoted inside lines are the user's",
       "a # BEGIN Sentrovane managed block b\nc # END Sentrovane managed block d\n", {},
       "a # BEGIN Sentrovane managed block b\nc # END Sentrovane managed block d\n"},
      {"a marker line with more after it is the user's", "# END Sentrovane managed block.\n" + Block("x\n"), {},
       "# END Sentrovane managed block.\n"},
      {"marker lines ended by a carriage return", "a\r\n# BEGIN Sentrovane managed block\r\nx\r\n"
       "# END Sentrovane managed block\r\nb\r\n", {}, "a\r\nb\r\n"},
  };
  for (const RenderCase& c : cases) {
    auto got = RenderHosts(c.current, c.domains);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Hosts files whose comments quote the markers (testdata/hosts/quoted-*):
// their user lines, in the .user file beside each, are kept byte for byte
// by a render and by the clean-up.
TEST(RenderHostsTest, QuotedMarkersKeepEveryUserLine) {
  const std::string example = "0.0.0.0 example.org\n:: example.org\n0.0.0.0 www.example.org\n:: www.example.org\n";
  for (const std::string name : {"quoted-begin", "quoted-end", "quoted-both-crlf"}) {
    SCOPED_TRACE(name);
    const std::string current = ReadFile(std::string(TESTDATA_DIR) + "/hosts/" + name);
    const std::string user = ReadFile(std::string(TESTDATA_DIR) + "/hosts/" + name + ".user");
    // Adding a block puts a line feed after a user text that lacks one, and removing the block
    // does not take it back. Only the first clean-up, which adds nothing, can therefore be
    // compared with the user's text as it was.
    const std::string kept = user.ends_with('\n') ? user : user + "\n";

    auto cleaned = RenderHosts(current, {});
    ASSERT_THAT(cleaned, IsOk());
    EXPECT_EQ(*cleaned, user);
    auto rendered = RenderHosts(current, {"example.org"});
    ASSERT_THAT(rendered, IsOk());
    EXPECT_EQ(*rendered, kept + Block(example));
    auto again = RenderHosts(*rendered, {});
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(*again, kept);
  }
}

// The three texts have only a begin marker, only an end marker, and both in the wrong order. An
// empty domain list is refused too, because the clean-up has no reliable range to cut.
TEST(RenderHostsTest, RefusesDamagedBlock) {
  for (std::string current : {std::string(kSystem) + kBegin, std::string(kSystem) + kEnd, std::string(kEnd) + kBegin}) {
    EXPECT_THAT(RenderHosts(current, {"example.com"}),
                IsErrorWith("bloque administrado corrupto en hosts: no se modifica"));
    EXPECT_THAT(RenderHosts(current, {}), IsErrorWith("bloque administrado corrupto en hosts: no se modifica"));
  }
}

// A good name comes first, so one bad name must refuse the whole render and not just its own
// lines. The name with a line feed would otherwise write a line of its own into the file, and the
// 64-letter label is one over the DNS limit.
TEST(RenderHostsTest, RefusesNamesOutsideThePattern) {
  for (const std::string& bad : std::vector<std::string>{"*.a.com", "x.co1", "a_b.com", "Upper.com", "com", "a.com.", "", "a..com",
                          std::string(64, 'a') + ".com", "a.com\nb.com"}) {
    EXPECT_THAT(RenderHosts(kSystem, {"ok.com", bad}), IsErrorWith("dominio no válido: " + base::Quote(bad))) << bad;
  }
}

// For any text without markers, adding a block and taking it away again
// gives the text back, with a final line feed.
TEST(RenderHostsTest, BlockRoundTripKeepsText) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  // Too few letters to spell a marker, so no text can be taken for a damaged block. The last two
  // bytes can land apart, which also gives texts that are not valid UTF-8.
  const std::string alphabet = "ab #\n\t0.:\r\xc3\xa9";
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (size_t n = random() % 40; n > 0; --n) text += alphabet[random() % alphabet.size()];
    auto with = RenderHosts(text, {"example.com"});
    ASSERT_THAT(with, IsOk());
    auto without = RenderHosts(*with, {});
    ASSERT_THAT(without, IsOk());
    // An empty text gets no line feed, since the block can start right at the beginning of the
    // file.
    const std::string want = text.empty() || text.back() == '\n' ? text : text + "\n";
    EXPECT_EQ(*without, want) << base::Quote(text);
  }
}

// Every name other than "windows" gets the Unix path, even an unknown one.
TEST(HostsPathTest, Platforms) {
  EXPECT_EQ(HostsPath("darwin"), "/etc/hosts");
  EXPECT_EQ(HostsPath("linux"), "/etc/hosts");
  EXPECT_EQ(HostsPath("plan9"), "/etc/hosts");
  // HostsPath reads the variable during the call, so it is set first. The expected text mixes
  // separators because std::filesystem joins with a slash on the Unix systems these tests run on.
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
  // A time far in the past, because the checks compare whole seconds: a write within the same
  // second as the file's creation would otherwise go unseen.
  const timespec old_time{.tv_sec = 1000000000, .tv_nsec = 0};
  const timespec times[2] = {old_time, old_time};
  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), times, 0), 0);

  EXPECT_THAT(ApplyHosts(hosts, {}), IsOk());
  EXPECT_EQ(Stat(hosts).st_mtim.tv_sec, old_time.tv_sec);

  EXPECT_THAT(ApplyHosts(hosts, {"www.example.com"}), IsOk());
  EXPECT_EQ(ReadFile(hosts), kSystem + Block("0.0.0.0 www.example.com\n:: www.example.com\n"));
  // The temporary is created with mode 0600, so 0640 here shows that the mode was carried over
  // before the rename.
  EXPECT_EQ(Stat(hosts).st_mode & 07777, 0640u);

  ASSERT_EQ(::utimensat(AT_FDCWD, hosts.c_str(), times, 0), 0);
  // A replacement renames a new file into place and so changes the inode. The same inode and the
  // old time together show that an equal text returns before anything is written.
  const ino_t inode = Stat(hosts).st_ino;
  EXPECT_THAT(ApplyHosts(hosts, {"www.example.com"}), IsOk());
  EXPECT_EQ(Stat(hosts).st_mtim.tv_sec, old_time.tv_sec);
  EXPECT_EQ(Stat(hosts).st_ino, inode);

  EXPECT_THAT(ApplyHosts(hosts, {}), IsOk());
  EXPECT_EQ(ReadFile(hosts), kSystem);
  // Only the hosts file is left in the folder, so no temporary outlived its write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// The first two texts are refused for their markers, the third for its domains. Both checks happen
// while rendering, before any file is opened for writing.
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

// The in-place write would create a missing file, so ApplyHosts has to stop earlier, at its stat.
TEST(ApplyHostsTest, MissingFileIsNotCreated) {
  base::testing::TempDir dir;
  EXPECT_FALSE(ApplyHosts(dir.Path("hosts"), {"example.com"}));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("hosts")));
}

// Runs replaceFile in a child process when the test binary is started by
// the tests below; a no-op in an ordinary run.
TEST(ReplaceFileHelper, FromEnvironment) {
  // RunHelper sets the path and the data together, so the data is present whenever the path is.
  const char* path = std::getenv("VANTOR_REPLACE_PATH");
  if (path == nullptr) return;
  base::Status replaced = replaceFile(path, std::getenv("VANTOR_REPLACE_DATA"), 0644);
  if (!replaced) std::fprintf(stderr, "%s\n", replaced.error().message().c_str());
  // The exit code carries the result to the parent, 0 for success and 3 for failure, and leaving
  // here keeps gtest from replacing it with its own.
  std::_Exit(replaced ? 0 : 3);
}

// The prefix is the command that wraps the test binary, such as strace or unshare, and may bring
// its own arguments; the binary and its filter go after it.
base::RunOutput RunHelper(std::vector<std::string> prefix, const std::string& path, const std::string& data) {
  // Resolved here, in the test process: inside the wrapper the same link would name the wrapper's
  // own program.
  prefix.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  prefix.push_back("--gtest_filter=ReplaceFileHelper.FromEnvironment");
  return base::Run(base::Context(),
                   {.argv = prefix, .env = {{"VANTOR_REPLACE_PATH", path}, {"VANTOR_REPLACE_DATA", data}}},
                   {.capture = base::Capture::kMerged});
}

// Writes the hosts file named by the environment again and again, two
// domain lists in turn, until killed (or 60 s pass) when the test binary is
// started by the test below; a no-op in an ordinary run.
TEST(ReplaceFileHelper, WritesUntilKilled) {
  const char* path = std::getenv("VANTOR_HOSTS_LOOP");
  if (path == nullptr) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The two lists alternate so that every pass changes the text. With one list, ApplyHosts would
  // return without writing from the second pass on and there would be nothing to interrupt.
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    if (!ApplyHosts(path, {i % 2 == 0 ? "even.example" : "odd.example"})) std::_Exit(3);
  }
  std::_Exit(0);
}

// The temporaries in dir: regular files named ".vantor-" and digits.
std::vector<std::string> TempsIn(const std::string& dir) {
  std::vector<std::string> temps;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // The prefix is 8 characters long, so a longer name has something after it and the digit
    // search starts at 8. The symlink test is needed because is_regular_file follows links, and a
    // link to the hosts file would pass.
    if (entry.is_regular_file() && !entry.is_symlink() && name.size() > 8 && name.starts_with(".vantor-") &&
        name.find_first_not_of("0123456789", 8) == std::string::npos) {
      temps.push_back(name);
    }
  }
  return temps;
}

// Writers killed with SIGKILL in the middle of their writes leave their
// temporaries; the file is always whole, and the next write removes them and
// nothing else.
TEST(ApplyHostsTest, TemporariesOfKilledWritesGoAtTheNextWrite) {
  base::testing::TempDir dir;
  std::string user = kSystem;
  for (int i = 0; user.size() < (4u << 20); ++i) {
    user += "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + " host" + std::to_string(i) +
            ".example\n";
  }
  const std::string hosts = dir.Write("hosts", user, 0644);
  // Near misses of the temporary name: letters after the digits, no digits, no leading dot, and a
  // suffix. The clean-up must leave them alone.
  const std::vector<std::string> others = {".vantor-12ab", ".vantor-", "vantor-123", ".vantor-1.bak"};
  for (const std::string& name : others) dir.Write(name, "not a temporary\n");
  // The link and the folder below do have matching names, but they are not regular files and must
  // survive as well.
  ASSERT_EQ(::symlink(hosts.c_str(), dir.Path(".vantor-77").c_str()), 0);
  dir.Mkdir(".vantor-88");
  // Each write replaces the previous block and keeps the user's lines, so these two texts and the
  // original are the only ones a whole file can hold.
  auto even = RenderHosts(user, {"even.example"});
  auto odd = RenderHosts(user, {"odd.example"});
  ASSERT_THAT(even, IsOk());
  ASSERT_THAT(odd, IsOk());

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int landed = 0;  // kills that left a temporary
  // A kill may also fall between two writes and leave nothing, so attempts repeat until three have
  // left a temporary.
  for (int attempt = 0; attempt < 100 && landed < 3; ++attempt) {
    // A temporary from the previous kill may still be there when the writer starts, so only a name
    // missing from this list proves that the new writer is at work.
    const std::vector<std::string> before = TempsIn(dir.path().string());
    auto writer = base::Process::Start({.argv = {self, "--gtest_filter=ReplaceFileHelper.WritesUntilKilled"},
                                        .env = {{"VANTOR_HOSTS_LOOP", hosts}}});
    ASSERT_THAT(writer, IsOk());
    const bool writing = base::testing::Eventually(
        [&] {
          for (const std::string& name : TempsIn(dir.path().string())) {
            if (std::ranges::find(before, name) == before.end()) return true;
          }
          return false;
        },
        std::chrono::seconds(20));
    // The kill and the wait come before the check of what was seen, so a failed check leaves no
    // writer running and the folder is still when it is read.
    ASSERT_THAT((*writer)->Signal(SIGKILL), IsOk());
    (void)(*writer)->Wait();
    ASSERT_TRUE(writing) << "the writer made no temporary";
    const size_t left = TempsIn(dir.path().string()).size();
    if (left > 0) ++landed;
    // Each writer removed what the one before it left.
    EXPECT_LE(left, 1u) << "temporaries pile up after attempt " << attempt;
    const std::string now = ReadFile(hosts);
    // Readers see the old or the new file because the data is complete before the rename, which
    // swaps the name in one step.
    EXPECT_TRUE(now == user || now == *even || now == *odd) << "a half-written hosts file after attempt " << attempt;
  }
  // Without a single leftover temporary the clean-up below would have nothing to remove and would
  // prove nothing.
  ASSERT_GE(landed, 1) << "no kill landed in the middle of a write";

  // A domain that no writer used, so the text is sure to change: for an equal text ApplyHosts
  // returns before replaceFile, and the temporaries would stay.
  ASSERT_THAT(ApplyHosts(hosts, {"www.final.example"}), IsOk());
  EXPECT_THAT(TempsIn(dir.path().string()), ::testing::IsEmpty());
  EXPECT_EQ(ReadFile(hosts), user + Block("0.0.0.0 www.final.example\n:: www.final.example\n"));
  for (const std::string& name : others) EXPECT_EQ(ReadFile(dir.Path(name)), "not a temporary\n") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Path(".vantor-77")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path(".vantor-88")));
}

// The order is what survives a crash: the data must be on disk before the name points to it, and
// the folder is synced last so that the rename itself is kept.
TEST(ReplaceFileTest, SyncsBeforeRenameAndFolderAfter) {
  VANTOR_REQUIRE_TOOL("strace");
  base::testing::TempDir dir;
  const std::string hosts = dir.Write("hosts", "old\n");
  const std::string trace = dir.Path("trace");
  // The C library may carry out rename through any of the three system calls, so all of them are
  // traced.
  base::RunOutput ran = RunHelper({"strace", "-f", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"},
                                  hosts, "new\n");
  ASSERT_THAT(ran.status, IsOk()) << ran.out;
  EXPECT_EQ(ReadFile(hosts), "new\n");
  std::vector<std::string> calls;
  for (std::string_view line : base::testing::ReadFile(trace) | std::views::split('\n') |
                                   std::views::transform([](auto r) { return std::string_view(r); })) {
    // A call to fdatasync is traced but not counted, as its name does not contain "fsync(", so
    // using it instead would shorten the list and fail the test.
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
  // The shell's $0 is the backing file, $1 the hosts file and $2 its folder. In the second setup
  // the folder is bound to itself to be made read-only, while the file mounted on top remains a
  // separate, writable mount.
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
    // The mounts are private to the child's namespace and vanish with it. "shift 2" drops the
    // hosts file and the folder, leaving the test binary and its filter for exec; $0 is not
    // affected by a shift.
    base::RunOutput ran = RunHelper({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                     mounts + " && shift 2 && exec \"$@\"", backing, hosts, etc},
                                    hosts, data);
    ASSERT_THAT(ran.status, IsOk()) << name << "\n" << ran.out;
    EXPECT_EQ(ReadFile(backing), data) << name;
    // Outside the namespace the covered file shows again, unchanged, which proves that the data
    // went through the mount and not into the folder.
    EXPECT_EQ(ReadFile(hosts), "container view\n") << name;
    // When the rename fails, the sibling already exists and has to be removed before the data is
    // written in place.
    for (const auto& entry : std::filesystem::directory_iterator(etc)) {
      EXPECT_EQ(entry.path().filename(), "hosts") << name;
    }
  }
}

}  // namespace
}  // namespace enforce
