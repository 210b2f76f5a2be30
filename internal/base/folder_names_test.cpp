/*
 * Runs ListFolderNames on real temporary folders. One test lists the same descriptor repeatedly
 * and then goes on using it, to show that the caller's descriptor is left as it was; the other
 * passes descriptors that are not folders and checks the error code carried in the status.
 */
#include "internal/base/folder_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/testing/temp_dir.h"

namespace base {
namespace {

using ::testing::ElementsAre;

TEST(ListFolderNames, ListsEveryEntryAndLeavesTheCallersDescriptorAlone) {
  testing::TempDir dir("folder_names");
  dir.Write("b.txt", "b");
  dir.Write("a.txt", "a");
  // The file inside "sub" must not appear in the listing, which goes one level deep.
  dir.Write("sub/inner", "");
  std::filesystem::create_symlink("/nowhere", dir.path() / "link");
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  // Twice: a listing that shared or used up the caller's descriptor would find nothing the second time.
  for (int round = 0; round < 2; ++round) {
    FolderNames listed = ListFolderNames(folder.get());
    ASSERT_TRUE(listed.status) << listed.status.error().message();
    EXPECT_THAT(listed.names, ElementsAre("a.txt", "b.txt", "link", "sub"));  // the link is named, not followed
  }

  EXPECT_EQ(::lseek(folder.get(), 0, SEEK_CUR), 0);  // the offset did not move
  struct stat info {};
  // The descriptor must still work as a base for relative calls. Removing "a.txt" through it and
  // listing again also shows that names are read afresh.
  EXPECT_EQ(::fstatat(folder.get(), "sub", &info, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(::unlinkat(folder.get(), "a.txt", 0), 0);
  EXPECT_THAT(ListFolderNames(folder.get()).names, ElementsAre("b.txt", "link", "sub"));
}

TEST(ListFolderNames, FailsOnWhatIsNoOpenFolder) {
  testing::TempDir dir("folder_names");
  dir.Write("file", "x");
  UniqueFd file(::open(dir.Path("file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  // Opening "." relative to a regular file gives ENOTDIR, and relative to -1 gives EBADF, so both
  // cases fail before a name is read.
  struct {
    const char* what;
    int fd;
    int code;
  } const cases[] = {{"a regular file", file.get(), ENOTDIR}, {"a closed descriptor", -1, EBADF}};
  for (const auto& c : cases) {
    FolderNames listed = ListFolderNames(c.fd);
    ASSERT_FALSE(listed.status) << c.what;
    EXPECT_TRUE(listed.names.empty()) << c.what;
    // The status must carry the Errno itself as well as a message; the null check has to come
    // before code is read.
    const Errno* cause = listed.status.error().As<Errno>();
    ASSERT_NE(cause, nullptr) << c.what;
    EXPECT_EQ(cause->code, c.code) << c.what;
  }
  EXPECT_NE(::fcntl(file.get(), F_GETFD), -1);  // still open
}

}  // namespace
}  // namespace base
