/*
 * Fills a folder with one removable file and one entry for each reason to spare a name, runs the
 * removal once, then compares the names that remain.
 */
#include "internal/base/leftover_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "internal/base/files.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"

namespace base {
namespace {

bool isLeftoverTestName(std::string_view name) { return name.starts_with(".t-"); }

// Only our own regular files of the temporary's name go; links are neither
// followed nor removed, and nothing else of that name is touched.
TEST(LeftoverTemporaries, RemovesOnlyOwnRegularFilesOfTheName) {
  // Giving a file to another user with chown needs root.
  VANTOR_REQUIRE_ROOT();
  testing::TempDir dir{"leftovers"};
  // Lies outside the cleaned folder and is reached only through .t-link, so it shows whether links
  // are followed.
  const std::string outside = dir.Write("outside/target", "kept");
  dir.Mkdir("work");
  dir.Write("work/.t-own", "left by a killed writer");
  dir.Write("work/.t-foreign", "someone else's");
  ASSERT_EQ(::chown(dir.Path("work/.t-foreign").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(outside.c_str(), dir.Path("work/.t-link").c_str()), 0);
  dir.Mkdir("work/.t-folder");
  ASSERT_EQ(::mkfifo(dir.Path("work/.t-fifo").c_str(), 0600), 0);
  dir.Write("work/other", "not a temporary");

  UniqueFd folder(::open(dir.Path("work").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  RemoveLeftoverTemporaries(folder.get(), isLeftoverTestName);

  std::set<std::string> left;
  // The iterator skips only "." and "..", so the dot-prefixed names are seen too.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path("work"))) {
    left.insert(entry.path().filename().string());
  }
  // Of the six entries only .t-own is gone; "other" stays because its name is not accepted.
  EXPECT_EQ(left, (std::set<std::string>{".t-foreign", ".t-link", ".t-folder", ".t-fifo", "other"}));
  EXPECT_EQ(testing::ReadFile(outside), "kept");
}

}  // namespace
}  // namespace base
