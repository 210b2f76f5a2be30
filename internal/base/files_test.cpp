#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>

#include "internal/base/errno_error.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  static mode_t ModeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
  }
  size_t Entries() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

  base::testing::TempDir temp_{"files_test"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, WriteFileAtomicReplacesContentWithPrivateMode) {
  fs::path target = dir_ / "state.json";
  ASSERT_TRUE(WriteFileAtomic(target, "{\"a\":1}"));
  ASSERT_TRUE(WriteFileAtomic(target, "nuevo"));
  EXPECT_EQ(ReadFile(target).value(), "nuevo");
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Entries(), 1u);  // no temporary sibling left behind
}

TEST_F(FilesTest, WriteFileAtomicKeepsAGivenMode) {
  fs::path target = dir_ / "hosts";
  ASSERT_TRUE(WriteFileAtomic(target, "", 0644));
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_EQ(ReadFile(target).value(), "");
}

TEST_F(FilesTest, WriteFileAtomicReplacesALinkInsteadOfWritingThroughIt) {
  fs::path victim = dir_ / "victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "original"));
  fs::path link = dir_ / "link";
  fs::create_symlink(victim, link);
  ASSERT_TRUE(WriteFileAtomic(link, "replaced"));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(victim).value(), "original");
}

TEST_F(FilesTest, WriteFileAtomicFailureLeavesNothing) {
  fs::path target = dir_ / "missing" / "state.json";
  auto written = WriteFileAtomic(target, "x");
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsNotExist(written.error()));
  EXPECT_NE(written.error().message().find("missing/state.json"), std::string::npos);

  // A folder in the way of the rename: the temporary file must go again.
  fs::create_directory(dir_ / "busy");
  fs::create_directory(dir_ / "busy" / "child");
  ASSERT_FALSE(WriteFileAtomic(dir_ / "busy", "x"));
  EXPECT_EQ(Entries(), 1u);
}

// Every step stays in the folder opened, whatever took its name since.
TEST_F(FilesTest, WriteFileAtomicAtStaysInTheOpenedFolder) {
  fs::create_directory(dir_ / "docs");
  fs::create_directory(dir_ / "elsewhere");
  UniqueFd folder(::open((dir_ / "docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  fs::rename(dir_ / "docs", dir_ / "moved");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "docs");
  fs::create_symlink(dir_ / "elsewhere" / "target", dir_ / "moved" / "note");

  ASSERT_TRUE(WriteFileAtomicAt(folder.get(), "note", "hola", 0644, (dir_ / "docs" / "note").string()));
  EXPECT_FALSE(fs::is_symlink(dir_ / "moved" / "note"));
  EXPECT_EQ(ReadFile(dir_ / "moved" / "note").value(), "hola");
  EXPECT_EQ(ModeOf(dir_ / "moved" / "note"), 0644u);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "moved"), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, EnsurePrivateDirCreatesParentsAndForcesMode) {
  fs::path nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(EnsurePrivateDir(nested));
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);

  fs::path open_dir = dir_ / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(open_dir));
  EXPECT_EQ(ModeOf(open_dir), 0700u);
  ASSERT_TRUE(EnsurePrivateDir(open_dir.string() + "/"));
}

TEST_F(FilesTest, EnsurePrivateDirRefusesFilesAndLinks) {
  fs::path file = dir_ / "file";
  ASSERT_TRUE(WriteFileAtomic(file, "x", 0644));
  EXPECT_FALSE(EnsurePrivateDir(file));
  EXPECT_FALSE(EnsurePrivateDir(file / "below"));

  fs::path shared = dir_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  fs::path link = dir_ / "link";
  fs::create_directory_symlink(shared, link);
  EXPECT_FALSE(EnsurePrivateDir(link));
  EXPECT_EQ(ModeOf(shared), 0755u);  // the link's target is left alone
}

TEST_F(FilesTest, OpenNoFollowAcceptsOnlyRegularFiles) {
  fs::path file = dir_ / "file";
  ASSERT_TRUE(WriteFileAtomic(file, "contenido"));
  auto opened = OpenNoFollow(file);
  ASSERT_TRUE(opened);
  char buffer[16] = {};
  EXPECT_EQ(::read(opened->get(), buffer, sizeof buffer), 9);
  EXPECT_EQ(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  fs::path link = dir_ / "link";
  fs::create_symlink(file, link);
  auto through_link = OpenNoFollow(link);
  ASSERT_FALSE(through_link);
  ASSERT_NE(through_link.error().As<Errno>(), nullptr);
  EXPECT_EQ(through_link.error().As<Errno>()->code, ELOOP);

  fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto through_fifo = OpenNoFollow(fifo);  // must not block waiting for a writer
  ASSERT_FALSE(through_fifo);
  EXPECT_EQ(through_fifo.error().message(), fifo.string() + " no es un archivo regular");

  EXPECT_FALSE(OpenNoFollow(dir_));
  EXPECT_TRUE(IsNotExist(OpenNoFollow(dir_ / "none").error()));
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(dir_ / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "abrir " + (dir_ / "none").string() + ": No such file or directory");
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(IsNotExist(folder.error()));
}

TEST(UniqueFdTest, ClosesOnceWhenMovedAndReset) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read(ends[0]);
  {
    UniqueFd write(ends[1]);
    UniqueFd moved = std::move(write);
    EXPECT_FALSE(write.valid());
    EXPECT_EQ(moved.get(), ends[1]);
  }
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1);  // closed by the moved-to owner
  int raw = read.release();
  EXPECT_FALSE(read);
  read.reset(raw);
  read.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

// The folder and name that OpenParentNoFollow gives for path, as
// "<folder's path>|<name>", or the error's message.
std::string parentOf(const fs::path& path, const fs::path& root) {
  auto parent = OpenParentNoFollow(path);
  if (!parent) return parent.error().message();
  struct stat opened {};
  EXPECT_EQ(::fstat(parent->folder.get(), &opened), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_ino == opened.st_ino &&
        info.st_dev == opened.st_dev) {
      return fs::relative(entry.path(), root).string() + "|" + parent->name;
    }
  }
  return "a folder outside the tree|" + parent->name;
}

TEST_F(FilesTest, OpenParentNoFollowFollowsOnlyLinksNoUserCouldPlant) {
  VANTOR_REQUIRE_ROOT();  // links and folders owned by another user
  fs::create_directories(dir_ / "sys/real/sub");
  fs::create_directories(dir_ / "shared");
  fs::create_directories(dir_ / "user/home");
  ASSERT_EQ(::chmod((dir_ / "sys").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 01777), 0);
  ASSERT_EQ(::chown((dir_ / "user").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink("real", (dir_ / "sys/rel").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ / "sys/real").c_str(), (dir_ / "sys/abs").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir_ / "sys/loop").c_str()), 0);
  ASSERT_EQ(::symlink("../sys/real", (dir_ / "shared/root-link").c_str()), 0);
  ASSERT_EQ(::symlink("../sys/real", (dir_ / "user/root-link").c_str()), 0);
  ASSERT_EQ(::symlink("../sys/real", (dir_ / "user/own-link").c_str()), 0);
  ASSERT_EQ(::lchown((dir_ / "user/own-link").c_str(), 65534, 65534), 0);
  std::ofstream(dir_ / "sys/file") << "x";
  const std::string root = dir_.string();
  const std::string linkText = "la ruta pasa por un enlace simbólico que un usuario pudo poner";

  struct Case {
    std::string path, want;
  } cases[] = {
      {root + "/sys/real/sub/f", "sys/real/sub|f"},
      {root + "//sys/./real/sub/../f", "sys/real|f"},
      {root + "/sys/real/..", "sys/real|.."},
      {root + "/sys/rel/sub/f", "sys/real/sub|f"},    // root's link in root's folder
      {root + "/sys/abs/sub/f", "sys/real/sub|f"},
      {root + "/sys/rel", "sys|rel"},                 // the last element is not followed
      {root + "/shared/root-link/f", "abrir la carpeta root-link de " + root + "/shared/root-link/f: " + linkText},
      {root + "/user/root-link/f", "abrir la carpeta root-link de " + root + "/user/root-link/f: " + linkText},
      {root + "/user/own-link/f", "abrir la carpeta own-link de " + root + "/user/own-link/f: " + linkText},
      {root + "/sys/file/f", "abrir la carpeta file de " + root + "/sys/file/f: " + std::strerror(ENOTDIR)},
      {root + "/sys/loop/f", "abrir la carpeta loop de " + root + "/sys/loop/f: " + std::strerror(ELOOP)},
      {root + "/sys/missing/f", "abrir la carpeta missing de " + root + "/sys/missing/f: " + std::strerror(ENOENT)},
      {root + "/sys/real/", "abrir " + root + "/sys/real/: " + std::strerror(EISDIR)},
      {"", "abrir la ruta vacía: " + std::string(std::strerror(ENOENT))},
      {root + "/sys/real/sub" + std::string(1, '\0') + "/f",
       "abrir una ruta con un byte nulo: " + std::string(std::strerror(EINVAL))},
  };
  for (const Case& c : cases) EXPECT_EQ(parentOf(c.path, dir_), c.want) << c.path;

  auto refused = OpenParentNoFollow(root + "/user/own-link/f");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrLinkInPath()));
  EXPECT_TRUE(IsNotExist(OpenParentNoFollow(root + "/sys/missing/f").error()));
}

}  // namespace
}  // namespace base
