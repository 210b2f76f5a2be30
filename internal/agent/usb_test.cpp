/*
 * Checks which disks blockMacUSB ejects and what it reports. The fixture replaces the agent's
 * list, eject and backing functions with lambdas that answer from its fields and record each call,
 * so a test sets disks_, failing_ or backing_, calls blockMacUSB and compares the records with the
 * pending events. The last test keeps the real functions and puts scripted command-line tools
 * before them through PATH. Answers about protected disks are cached for 60 seconds, so a test
 * that changes them must reset usb.safeAt first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

using host::ExternalDisk;

class BlockMacUSBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "darwin");
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent_->State.Policy->Document.Devices.USBStorage = "block";
    agent_->usb.list = [this](host::ProtocolCache& cache) -> base::Result<std::vector<ExternalDisk>> {
      ++lists_;
      // Fills the cache as the agent expects from a listing: its size is compared with the number
      // of disks, and an empty cache would make the agent ask for the backing disks at each call.
      for (const auto& disk : disks_) cache[disk.ID] = {disk.Protocol, disk.Name};
      return disks_;
    };
    agent_->usb.eject = [this](const std::string& id) -> base::Status {
      // Recorded before the failure is decided, so ejected_ counts attempts and not successes.
      ejected_.push_back(id);
      if (failing_.contains(id)) return base::Fail("Unmount of " + id + " failed");
      return {};
    };
    agent_->usb.backing = [this](const std::vector<std::string>& paths) -> base::Result<host::BackingSet> {
      asked_ = paths;
      ++backings_;
      if (backingFails_) return base::Fail("df sin datos");
      return backing_;
    };
  }
  std::vector<protocol::Event> events() const { return {agent_->State.Pending.begin(), agent_->State.Pending.end()}; }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::vector<ExternalDisk> disks_;
  std::vector<std::string> ejected_;
  std::set<std::string> failing_;
  host::BackingSet backing_;
  bool backingFails_ = false;
  std::vector<std::string> asked_;
  int lists_ = 0;
  int backings_ = 0;
};

TEST_F(BlockMacUSBTest, ProtectedDisksAreNeverEjected) {
  // Four disks stay, each for its own reason: disk4 is in the backing set, disk5 is mounted at /,
  // disk6 under /System, and disk7 is not on USB. Only disk8 is left to eject.
  disks_ = {{.ID = "disk4", .Protocol = "USB", .Name = "Estado", .Mounts = {"/Volumes/Estado"}},
            {.ID = "disk5", .Protocol = "USB", .Name = "Raiz", .Mounts = {"/"}},
            {.ID = "disk6", .Protocol = "USB", .Name = "Sistema", .Mounts = {"/System/Volumes/Data"}},
            {.ID = "disk7", .Protocol = "Thunderbolt", .Name = "Rapido", .Mounts = {"/Volumes/R"}},
            {.ID = "disk8", .Protocol = "USB", .Name = "Llave", .Mounts = {"/Volumes/Llave"}}};
  backing_ = {"disk4"};
  agent_->blockMacUSB();
  EXPECT_EQ(ejected_, std::vector<std::string>{"disk8"});
  // No executable path is among the questions, just the root and the folder of the state file.
  EXPECT_EQ(asked_, (std::vector<std::string>{"/", dir_.path().string()}));
  const auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Kind, "device.usb_blocked");
  EXPECT_EQ(sent[0].Severity, "medium");
  EXPECT_EQ(sent[0].Technique, "T1052.001");
  EXPECT_EQ(sent[0].Summary, "Almacenamiento USB expulsado: Llave");
  EXPECT_EQ(base::json::Marshal(sent[0].Details), R"({"disk":"disk8","mounts":["/Volumes/Llave"],"name":"Llave"})");
}

TEST_F(BlockMacUSBTest, FailedEjectionReportedOnceWhileAttached) {
  disks_ = {{.ID = "disk4", .Protocol = "USB", .Name = "Llave", .Mounts = {"/Volumes/Llave"}}};
  failing_ = {"disk4"};
  for (int i = 0; i < 3; ++i) agent_->blockMacUSB();
  // Three attempts and one event: the agent goes on trying but reports the first failure alone.
  EXPECT_EQ(ejected_.size(), 3u);
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Severity, "high");
  EXPECT_EQ(sent[0].Summary, "No se pudo expulsar el almacenamiento USB: Llave");
  EXPECT_EQ(sent[0].Details.at("error").text(), "Unmount of disk4 failed");

  // An empty listing makes the agent forget that it reported disk4, so the failure after the
  // return is a second event.
  disks_.clear();  // unplugged, then plugged in again
  agent_->blockMacUSB();
  disks_ = {{.ID = "disk4", .Protocol = "USB", .Name = "Llave", .Mounts = {}}};
  agent_->blockMacUSB();
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(BlockMacUSBTest, BackingAnswerCachedAndFailuresEjectNothing) {
  disks_ = {{.ID = "disk4", .Protocol = "USB", .Name = "Llave", .Mounts = {}}};
  failing_ = {"disk4"};
  agent_->blockMacUSB();
  agent_->blockMacUSB();
  // The second call comes within 60 seconds and with the same disk, so it reuses the first answer.
  EXPECT_EQ(backings_, 1);

  // Forces a new question, which now fails. The earlier answer must be dropped as well and not
  // serve as a fallback.
  agent_->usb.safeAt.reset();
  backingFails_ = true;
  ejected_.clear();
  agent_->blockMacUSB();
  EXPECT_TRUE(ejected_.empty());
  EXPECT_TRUE(agent_->usb.safe.empty());
}

TEST_F(BlockMacUSBTest, OnlyOnDarwinUnderBlock) {
  disks_ = {{.ID = "disk4", .Protocol = "USB", .Name = "Llave", .Mounts = {}}};
  agent_->State.Policy->Document.Devices.USBStorage = "audit";
  agent_->blockMacUSB();
  agent_->State.Policy->Document.Devices.USBStorage = "block";
  agent_->Platform = "linux";
  agent_->blockMacUSB();
  // Zero listings show that both conditions are checked before any tool would be run.
  EXPECT_EQ(lists_, 0);
  EXPECT_TRUE(ejected_.empty());
}

// The real listing, backing-disk and eject functions over the host
// package's stand-in diskutil, df and plutil.
TEST(BlockMacUSBToolsTest, StateDiskKeptOthersEjectedFailureReportedOnce) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  base::testing::TempDir dir;
  const std::string disks = dir.Path("disks");
  // The test rewrites some of these files, so it works on a copy.
  std::filesystem::copy(std::string(HOST_TESTDATA_DIR) + "/disks", disks);
  base::testing::ScopedEnv path("PATH", std::string(HOST_TESTDATA_DIR) + "/bin:/usr/bin:/bin");
  base::testing::ScopedEnv folder("FAKE_DISKS", disks);
  base::testing::ScopedEnv log("FAKE_DISKS_LOG", dir.Path("calls.log"));
  const auto calls = [&] { return base::testing::ReadFile(dir.Path("calls.log")); };

  // The state folder lives on the USB disk disk4.
  const std::string original = base::testing::ReadFile(disks + "/df_Library_Sentrovane_agent.txt");
  dir.Write(
      "disks/df_Library_Sentrovane_agent.txt",
      "Filesystem 512-blocks Used Available Capacity  Mounted on\n/dev/disk4s1 100 50 50 50%    /Volumes/USB DATA\n");
  // Describes the volume of the df answer above: its partition disk4s1 belongs to the whole disk
  // disk4. The mount point contains a space, and so does the file name.
  ASSERT_THAT(base::testing::RunTool({"/usr/bin/python3", "-c",
                                      "import plistlib, sys; open(sys.argv[1], 'wb').write(plistlib.dumps("
                                      "{'ParentWholeDisk': 'disk4', 'APFSPhysicalStores': []}))",
                                      disks + "/info_Volumes_USB DATA.plist"})
                  .status,
              ::testing::Truly([](const base::Status& s) { return s.has_value(); }));

  // The real state path is used because the df answer rewritten above is the one for its folder.
  auto made =
      Agent::New(State{}, "/Library/Sentrovane/agent/state.json", std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_TRUE(made.has_value());
  Agent& agent = **made;
  testing::fakeHost(agent);
  agent.Platform = "darwin";
  agent.State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent.State.Policy->Document.Devices.USBStorage = "block";

  agent.blockMacUSB();
  EXPECT_THAT(calls(), ::testing::Not(::testing::HasSubstr("eject")));
  EXPECT_TRUE(agent.State.Pending.empty());

  // Moved back to the system disk: the USB disk goes.
  dir.Write("disks/df_Library_Sentrovane_agent.txt", original);
  // Without this the answer of the first call, which protects disk4, would hold for 60 seconds and
  // the disk would stay.
  agent.usb.safeAt.reset();
  agent.blockMacUSB();
  EXPECT_THAT(calls(), ::testing::HasSubstr("eject disk4\n"));
  EXPECT_THAT(calls(), ::testing::Not(::testing::HasSubstr("eject disk6")));
  ASSERT_EQ(agent.State.Pending.size(), 1u);
  EXPECT_EQ(agent.State.Pending[0].Summary, "Almacenamiento USB expulsado: SanDisk Ultra");

  dir.Write("disks/eject-fails-disk4", "");
  agent.blockMacUSB();
  agent.blockMacUSB();
  ASSERT_EQ(agent.State.Pending.size(), 2u);
  EXPECT_EQ(agent.State.Pending[1].Severity, "high");
  EXPECT_EQ(agent.State.Pending[1].Summary, "No se pudo expulsar el almacenamiento USB: SanDisk Ultra");
}

}  // namespace
}  // namespace agent
