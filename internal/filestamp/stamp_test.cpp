/*
 * Checks stamps of real files in a temporary folder. One test compares each field with what the
 * stat tool prints, another edits a file and expects new stamps, and the last covers paths that
 * must give an error.
 */
#include "internal/filestamp/stamp.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "fmt/core.h"
#include "internal/base/errno_error.h"
#include "internal/base/exec.h"

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace filestamp {
namespace {

namespace fs = std::filesystem;

class StampTest : public ::testing::Test {
 protected:
  base::testing::TempDir temp_{"filestamp"};
  const fs::path dir_ = temp_.path();

  // Replaces the content by default; std::ios::app adds to it instead. Both keep the inode of an
  // existing file.
  std::string write(const std::string& name, const std::string& content, std::ios::openmode mode = std::ios::trunc) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << content;
    return path;
  }
};

// "size mtime device inode ctime" as GNU stat prints them for the target.
std::string statOf(const std::string& path) {
  // -L follows links as Of does, and .9 asks for all nine digits of the fraction, to match the
  // zero-padded nanoseconds.
  auto out = base::Run(base::Context(), base::Command{.argv = {"stat", "-L", "-c", "%s %.9Y %d %i %.9Z", path}});
  EXPECT_TRUE(out.status);
  return out.out;
}

// Rewrites a stamp in the layout of statOf, so one string comparison covers five values: the ID
// "12:34" becomes "12 34", and the "ctime:" prefix is cut off.
std::string describe(const Stamp& stamp) {
  std::string id = stamp.ID;
  id[id.find(':')] = ' ';
  return fmt::format("{} {}.{:09d} {} {}\n", stamp.Size, stamp.Mod.UnixSeconds(), stamp.Mod.Nanosecond(), id,
                     stamp.Change.substr(std::string_view("ctime:").size()));
}

TEST_F(StampTest, AgreesWithStatThroughALink) {
  std::string file = write("data.bin", "hello");
  std::string link = (dir_ / "link").string();
  fs::create_symlink(file, link);
  for (const std::string& path : {file, link}) {
    auto stamp = Of(path);
    ASSERT_THAT(stamp, base::testing::IsOk());
    EXPECT_EQ(stamp->Path, path);
    EXPECT_EQ(describe(*stamp), statOf(path));
    EXPECT_TRUE(stamp->Change.starts_with("ctime:"));
  }
  // The paths differ, so the two stamps are unequal although they name the same inode.
  EXPECT_EQ(Of(link)->ID, Of(file)->ID);
}

TEST_F(StampTest, ChangesWithTheFile) {
  std::string path = write("grow.txt", "one");
  Stamp before = Of(path).value();
  EXPECT_EQ(Of(path).value(), before);
  // File times come from the kernel's coarse clock; let it tick once.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write("grow.txt", "two", std::ios::app);
  Stamp appended = Of(path).value();
  // "one" has 3 bytes and the appended file 6.
  EXPECT_NE(appended.Size, before.Size);
  EXPECT_NE(appended.Change, before.Change);
  write("grow.txt", "ONETWO");  // rewritten in place
  Stamp rewritten = Of(path).value();
  EXPECT_EQ(rewritten.ID, before.ID);
  // The set gets before twice and must merge the two, which needs hash and equality to agree.
  std::unordered_set<Stamp> seen{before, appended, rewritten, before};
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(StampTest, OnlyRegularFiles) {
  auto folder = Of(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "no es un archivo regular");
  auto device = Of("/dev/null");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "no es un archivo regular");
  auto missing = Of((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  // stat follows the dangling link and fails on its target, so the error is "not found" rather
  // than "not a regular file".
  EXPECT_TRUE(base::IsNotExist(Of((dir_ / "dangling").string()).error()));
}

}  // namespace
}  // namespace filestamp
