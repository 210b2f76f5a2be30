#include "internal/host/disks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/host/host_testing.h"

namespace host {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using base::testing::IsOk;

// The stand-in diskutil and plutil of testdata/bin, answering from a copy of
// testdata/disks that a test may change, with a log of diskutil's calls.
class FakeDisks : public ::testing::Test {
 protected:
  // Members are built in declaration order, and this relies on it: temp_ gives dir_ its parent,
  // and dir_ gives tools_ its paths. Moving a declaration would use a member before it exists.
  FakeDisks()
      : dir_(temp_.path() / "disks"), tools_(dir_.string(), (dir_ / "calls.log").string()) {
    // dir_ does not exist yet and is created by the copy. Without the recursive option only files
    // directly inside the folder are copied.
    std::filesystem::copy(std::string(TESTDATA_DIR) + "/disks", dir_);
  }

  // A log that was never written reads as empty text, so "no calls" can be compared with "".
  std::string calls() { return base::ReadFile(dir_ / "calls.log").value_or(""); }
  void clearCalls() { std::filesystem::remove(dir_ / "calls.log"); }
  // The file's existence is the signal; it has no content.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << ""; }

  base::testing::TempDir temp_{"host"};
  std::filesystem::path dir_;

 private:
  fakeDiskTools tools_;
};

ExternalDisk disk(std::string id, std::string protocol, std::string name, std::vector<std::string> mounts) {
  ExternalDisk d{.ID = std::move(id), .Protocol = std::move(protocol), .Name = std::move(name)};
  for (auto& m : mounts) d.Mounts.push_back(m);
  return d;
}

TEST_F(FakeDisks, ExternalDisksAsksEachDiskOnce) {
  ProtocolCache cache;
  auto disks = ExternalDisks(cache);
  ASSERT_THAT(disks, IsOk());
  // disk6 shows the mount order of disk, partition and volume, and disk7 stays listed although its
  // description failed.
  EXPECT_THAT(*disks, ElementsAre(disk("disk4", "USB", "SanDisk Ultra", {"/Volumes/USB DATA"}),
                                  disk("disk6", "Thunderbolt", "Samsung SSD T7",
                                       {"/Volumes/Whole", "/Volumes/Work", "/Volumes/Backup"}),
                                  disk("disk7", "", "", {})));
  EXPECT_EQ(calls(), "list -plist external physical\ninfo -plist disk4\ninfo -plist disk6\ninfo -plist disk7\n");
  // disk7 could not be described, so only it is asked about again.
  EXPECT_EQ(cache.size(), 2u);
  // Without this the log would still hold the first round's four calls and hide what the second
  // round asked.
  clearCalls();
  auto again = ExternalDisks(cache);
  ASSERT_TRUE(again);
  // The cached round must give the same protocol and names as the round that asked diskutil.
  EXPECT_EQ(*again, *disks);
  EXPECT_EQ(calls(), "list -plist external physical\ninfo -plist disk7\n");
}

TEST_F(FakeDisks, ExternalDisksFailsOnlyWithoutTheList) {
  std::filesystem::remove(dir_ / "list.plist");
  ProtocolCache cache;
  auto disks = ExternalDisks(cache);
  ASSERT_FALSE(disks);
  EXPECT_THAT(disks.error().message(), ::testing::StartsWith("diskutil: "));
}

TEST(ParseDiskList, MountsInOrderAndErrors) {
  // One document covers several rules: the lower-case outer key is accepted, the empty mount point
  // is dropped and the unknown "Extra" is ignored.
  auto disks = ParseDiskList(
      R"({"alldisksandpartitions":[{"DeviceIdentifier":"disk9","MountPoint":"/Volumes/A","Partitions":[{"MountPoint":""},{"MountPoint":"/Volumes/B"}],"APFSVolumes":[{"MountPoint":"/Volumes/C"}],"Extra":1}]})");
  ASSERT_TRUE(disks);
  EXPECT_THAT(*disks, ElementsAre(disk("disk9", "", "", {"/Volumes/A", "/Volumes/B", "/Volumes/C"})));
  EXPECT_THAT(ParseDiskList("{}").value(), IsEmpty());
  EXPECT_FALSE(ParseDiskList("not json"));
  // A value of the wrong type fails the whole document and does not just skip that disk.
  EXPECT_FALSE(ParseDiskList(R"({"AllDisksAndPartitions":[{"DeviceIdentifier":5}]})"));
}

TEST(ParseDiskInfo, ProtocolAndName) {
  EXPECT_EQ(ParseDiskInfo(R"({"BusProtocol":"USB","MediaName":"Stick","Size":1})").value(), (DiskInfo{"USB", "Stick"}));
  EXPECT_EQ(ParseDiskInfo("{}").value(), DiskInfo{});
  EXPECT_FALSE(ParseDiskInfo("[1,"));
}

TEST_F(FakeDisks, EjectDisk) {
  EXPECT_TRUE(EjectDisk("disk4"));
  touch("eject-fails-disk6");
  auto failed = EjectDisk("disk6");
  ASSERT_FALSE(failed);
  // The message is diskutil's own text with the outer blanks trimmed, with no program name or exit
  // status added.
  EXPECT_EQ(failed.error().message(),
            "Disk disk6 couldn't be unmounted because it is in use by process 4242 (mds)\n"
            "Unmount of disk6 failed: at least one volume could not be unmounted");
  EXPECT_EQ(calls(), "eject disk4\neject disk6\n");
}

TEST_F(FakeDisks, EjectDiskRefusesAnythingButAWholeDisk) {
  for (const char* id : {"disk4s1", "disk", "/dev/disk4", "-disk4", "disk4 ", "Disk4", ""}) {
    auto refused = EjectDisk(id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().message(), "identificador de disco no válido");
  }
  // An empty log proves that each identifier was refused before diskutil was run.
  EXPECT_EQ(calls(), "");
}

TEST_F(FakeDisks, RemovableVolumes) {
  EXPECT_THAT(RemovableVolumes(), ElementsAre("/dev/disk4", "/dev/disk6"));
  // The plain-text listing comes from its own file, so removing it leaves the property-list
  // answers intact.
  std::filesystem::remove(dir_ / "list.txt");
  EXPECT_THAT(RemovableVolumes(), IsEmpty());
}

TEST(ExternalDisk, JSONKeys) {
  EXPECT_EQ(base::json::Marshal(disk("disk4", "USB", "S", {"/Volumes/S"})),
            R"({"id":"disk4","protocol":"USB","name":"S","mounts":["/Volumes/S"]})");
  // A disk whose Mounts was never filled is written with null, not with an empty array, so readers
  // of this JSON must accept both forms.
  EXPECT_EQ(base::json::Marshal(ExternalDisk{.ID = "disk5"}),
            R"({"id":"disk5","protocol":"","name":"","mounts":null})");
}

}  // namespace
}  // namespace host
