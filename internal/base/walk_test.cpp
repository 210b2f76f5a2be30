/*
 * Runs the walk over small trees built in temporary folders and compares the paths handed to its
 * two callbacks. The walk helper records both lists and can stop the walk after a given number of
 * files. It drops the result of WalkFiles, so the stopping test also calls WalkFiles directly.
 */
#include "internal/base/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

struct visits {
  std::vector<std::string> files, unreadable;
};

visits walk(const std::string& root, size_t stopAfter = SIZE_MAX) {
  visits v;
  WalkFiles(
      root,
      [&](const std::string& path) {
        v.files.push_back(path);
        // With stopAfter 2 the first file gives 1 < 2 and goes on, the second gives 2 < 2 and
        // stops. The default sets no practical limit.
        return v.files.size() < stopAfter;
      },
      [&](const std::string& path) { v.unreadable.push_back(path); });
  return v;
}

TEST(WalkFiles, DepthFirstInByteOrderWithoutLinks) {
  testing::TempDir dir("walk");
  const std::string d = dir.path().string();
  dir.Write("b/z", "");
  dir.Write("b/a/deep", "");
  dir.Write("B", "");
  dir.Write("a", "");
  fs::create_symlink(d + "/b", d + "/link-to-dir");
  fs::create_symlink(d + "/a", d + "/link-to-file");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);

  // The trailing slash must not be doubled in the reported paths.
  visits v = walk(d + "/");
  // Byte order puts B (0x42) before a (0x61). The folder b/a is finished before b/z, and the links
  // and the fifo appear in neither list.
  EXPECT_THAT(v.files, ElementsAre(d + "/B", d + "/a", d + "/b/a/deep", d + "/b/z"));
  EXPECT_TRUE(v.unreadable.empty());
  EXPECT_THAT(walk(d + "/a").files, ElementsAre(d + "/a"));  // a file as the root
}

TEST(WalkFiles, ReportsWhatCannotBeReadAndGoesOn) {
  testing::TempDir dir("walk");
  const std::string d = dir.path().string();
  dir.Write("closed/x", "");
  dir.Write("open/y", "");
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0), 0);
  // Permission bits do not hold root back, so the expected lists depend on who runs the test.
  const bool root = ::access((d + "/closed").c_str(), R_OK) == 0;  // root lists it anyway

  visits v = walk(d);
  ::chmod((d + "/closed").c_str(), 0700);
  if (root) {
    EXPECT_THAT(v.files, ElementsAre(d + "/closed/x", d + "/open/y"));
  } else {
    EXPECT_THAT(v.files, ElementsAre(d + "/open/y"));
    EXPECT_THAT(v.unreadable, ElementsAre(d + "/closed"));
  }
  // A root that does not exist is reported through the callback like any other path that fails
  // lstat.
  EXPECT_THAT(walk(d + "/missing").unreadable, ElementsAre(d + "/missing"));
}

TEST(WalkFiles, StopsWhenTheFileCallbackSaysSo) {
  testing::TempDir dir("walk");
  for (const char* name : {"1", "2", "3"}) dir.Write(name, "");
  EXPECT_EQ(walk(dir.path().string(), 2).files.size(), 2u);
  EXPECT_FALSE(WalkFiles(dir.path().string(), [](const std::string&) { return false; }, [](const std::string&) {}));
}

}  // namespace
}  // namespace base
