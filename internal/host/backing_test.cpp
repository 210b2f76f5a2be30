#include "internal/host/backing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/host/host_testing.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using base::testing::IsOk;

class FakeDf : public ::testing::Test {
 protected:
  // The log goes to /dev/null because these tests look at results and not at which commands ran.
  fakeDiskTools tools_{std::string(TESTDATA_DIR) + "/disks", "/dev/null"};
};

TEST_F(FakeDf, BackingDisksOfEveryPath) {
  auto backing = BackingDisks({"/", "/Library/Sentrovane/agent", "/Volumes/Work/tools"});
  ASSERT_THAT(backing, IsOk());
  // Three paths give three disks here, but the result is a set, so the order of the paths plays no
  // part.
  EXPECT_EQ(*backing, (BackingSet{"disk0", "disk3", "disk6"}));
  EXPECT_EQ(BackingDisks({}).value(), BackingSet{});
}

TEST_F(FakeDf, BackingDisksIsAllOrNothing) {
  // "/" resolves in the test above, so the failure comes from the second path, and it replaces the
  // whole result instead of leaving a partial set.
  auto backing = BackingDisks({"/", "/no/such/path"});
  ASSERT_FALSE(backing);
  EXPECT_EQ(backing.error().message(), "df: estado de salida 1");
}

TEST(ParseDFMount, RealLinuxDf) {
  base::testing::TempDir temp("host");
  const std::string dir = temp.path().string();
  auto df = base::testing::RunTool({"df", "-P", dir});
  // stat's %m names the mount point by another route, which gives an expected value that does not
  // depend on the machine.
  auto mount = base::testing::RunTool({"stat", "-c", "%m", dir});
  ASSERT_THAT(df.status, IsOk()) << df.err;
  ASSERT_THAT(mount.status, IsOk()) << mount.err;
  EXPECT_EQ(ParseDFMount(df.out).value(), base::TrimSpace(mount.out));
}

TEST(ParseDFMount, Outputs) {
  const std::string header = "Filesystem 512-blocks Used Available Capacity Mounted on\n";
  // The mount point holds a blank, so it has to be taken as everything after the capacity column
  // and not as the last word.
  EXPECT_EQ(ParseDFMount(header + "/dev/disk4s2 61406208 123 61406085 1% /Volumes/USB DATA\n").value(),
            "/Volumes/USB DATA");
  // Here the file system name holds the blank, so counting columns from the left would go astray;
  // the final newline is missing too.
  EXPECT_EQ(ParseDFMount(header + "map auto_home 0 0 0 100%    /System/Volumes/Data/home").value(),
            "/System/Volumes/Data/home");
  EXPECT_EQ(ParseDFMount(header).error().message(), "df sin datos");
  EXPECT_EQ(ParseDFMount("").error().message(), "df sin datos");
  // A row without the percentage column gets its own message, distinct from output that has no
  // row.
  EXPECT_EQ(ParseDFMount(header + "/dev/disk4s2 61406208 123 61406085 /Volumes/X").error().message(),
            "df sin punto de montaje");
}

TEST(ParseBackingDisks, ParentThenPhysicalStores) {
  // The parent comes first, "disk0s2" is cut to its whole disk "disk0", and the store named "bad"
  // is dropped without failing the rest.
  EXPECT_THAT(
      ParseBackingDisks(
          R"({"ParentWholeDisk":"disk3","APFSPhysicalStores":[{"APFSPhysicalStore":"disk0s2"},{"APFSPhysicalStore":"bad"}]})")
          .value(),
      ElementsAre("disk3", "disk0"));
  // Key case is ignored, and a parent given as a slice is cut to its whole disk as well.
  EXPECT_THAT(ParseBackingDisks(R"({"parentwholedisk":"disk12s1"})").value(), ElementsAre("disk12"));
  EXPECT_EQ(ParseBackingDisks(R"({"ParentWholeDisk":"","APFSPhysicalStores":[]})").error().message(),
            "sin disco de respaldo");
  EXPECT_FALSE(ParseBackingDisks("<plist/>"));
}

ExternalDisk usb(std::string id, std::vector<std::string> mounts, std::string protocol = "USB") {
  ExternalDisk d{.ID = std::move(id), .Protocol = std::move(protocol)};
  for (auto& m : mounts) d.Mounts.push_back(m);
  return d;
}

TEST(BlockedDisks, KeepsBackProtectedDisks) {
  const std::vector<std::string> protectedPaths = {"/", "/Volumes/Agent/state", "/Volumes/Tools/bin/vantor-agent"};
  std::vector<ExternalDisk> disks = {
      usb("disk4", {"/Volumes/Stick"}),
      usb("disk5", {"/Volumes/Stick2"}, "usb"),  // letter case counts
      usb("disk6", {"/Volumes/Disk"}, "Thunderbolt"),
      usb("disk7s1", {"/Volumes/Part"}),  // not a whole disk
      usb("disk8", {"/System/Volumes/Data/x"}),
      usb("disk9", {"/Volumes/Agent"}),    // holds the state folder
      usb("disk10", {"/Volumes/Tools/"}),  // holds the executable
      usb("disk11", {"/Volumes/Free"}),    // backs a protected path
      usb("disk12", {"/"}),
      usb("disk13", {}),                                    // nothing mounted
      usb("disk14", {"/Volumes/Agent2", "/Volumes/Agen"}),  // prefixes of text are no parents
      usb("disk15", {"/Volumes/Tools/bin/vantor-agent"}),   // mounted at the path itself
  };
  std::vector<std::string> ids;
  // disk11 is left out through the backing set alone, since its mount point is no parent of a
  // protected path.
  for (const auto& d : BlockedDisks(disks, protectedPaths, BackingSet{"disk11"})) ids.push_back(d.ID);
  // ElementsAre also fixes the order, which is that of the input. disk13 shows that a disk with
  // nothing mounted is still blocked.
  EXPECT_THAT(ids, ElementsAre("disk4", "disk13", "disk14"));
  EXPECT_THAT(BlockedDisks({}, protectedPaths, {}), IsEmpty());
}

}  // namespace
}  // namespace host
