/*
 * Checks Dir against real folders under a temporary root: what it creates, tightens and refuses.
 */
#include "internal/secure/dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/temp_dir.h"

namespace secure {
namespace {

namespace fs = std::filesystem;

class DirTest : public ::testing::Test {
 protected:
  base::testing::TempDir temp_{"secure"};
  const fs::path root_ = temp_.path();

  // Uses lstat, so a link would report its own mode and not its target's. The mask also keeps the
  // setuid, setgid and sticky bits.
  static mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
  }
};

TEST_F(DirTest, CreatesMissingParents) {
  fs::path state = root_ / "a" / "b" / "state";
  ASSERT_TRUE(Dir(state.string()));
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_TRUE(Dir(state.string()));  // again: nothing to do
}

TEST_F(DirTest, TightensAnExistingFolder) {
  fs::path existing = root_ / "open";
  // The umask affects the mode given here, so the chmod below sets a known start.
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(Dir(existing.string()));
  EXPECT_EQ(modeOf(existing), 0700u);
}

TEST_F(DirTest, FailsOnAFileInTheWay) {
  std::ofstream(root_ / "file") << "x";
  EXPECT_FALSE(Dir((root_ / "file").string()));
  // Here the file stands where a parent folder is needed, not at the final path.
  EXPECT_FALSE(Dir((root_ / "file" / "below").string()));
}

TEST_F(DirTest, NeverChangesTheTargetOfALink) {
  fs::path shared = root_ / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 0755);
  fs::create_directory_symlink(shared, root_ / "planted");
  EXPECT_FALSE(Dir((root_ / "planted").string()));
  // A refusal alone would not show that the target kept its mode.
  EXPECT_EQ(modeOf(shared), 0755u);
}

}  // namespace
}  // namespace secure
