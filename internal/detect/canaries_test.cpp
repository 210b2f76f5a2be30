#include "internal/detect/canaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/base/hash.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/detect/detect_testing.h"

namespace detect {
namespace {

using ::testing::IsEmpty;

struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

using testing::exists;

std::string stateOf(const protocol::Event& event) { return event.Details.at("state").text(); }

class CanariesTest : public ::testing::Test {
 protected:
  std::string decoy(const std::string& folder) const { return folder + "/" + kDecoyName; }

  base::testing::TempDir dir{"detect-canaries"};
  std::string folder = dir.Mkdir("docs");
  Canaries canaries;
};

TEST_F(CanariesTest, ContentIsFixedPerFolderText) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  for (const std::string& text : {std::string("/Users/Shared"), std::string("/Users/Shared/"), std::string("")}) {
    EXPECT_EQ(canaryContent(text),
              "PK Sentrovane decoy file. Do not edit.\n" + testing::Sha256Sum("-", "vantor-canary|" + text) + "\n");
  }
}

TEST_F(CanariesTest, FirstCheckWritesQuietlyAndAnIntactDecoyIsLeftAlone) {
  VANTOR_REQUIRE_TOOL("sha256sum");
  EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  const std::string path = decoy(folder);
  EXPECT_EQ(base::testing::ReadFile(path), canaryContent(folder));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(canaries.Hashes, (base::Map<std::string>{{path, testing::Sha256Sum(path)}}));

  const struct stat before = statOf(path);
  EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  const struct stat after = statOf(path);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(CanariesTest, TamperedDecoyIsReportedAndRewritten) {
  const std::string path = decoy(folder);
  const std::string outside = dir.Write("outside", "someone else's file");
  struct Case {
    const char* name;
    std::function<void()> tamper;
    const char* state;
  } cases[] = {
      {"deleted", [&] { ::unlink(path.c_str()); }, "eliminado"},
      {"text changed", [&] { dir.Write("docs/" + std::string(kDecoyName), "encrypted!"); }, "modificado"},
      {"FIFO planted", [&] { ::unlink(path.c_str()); ::mkfifo(path.c_str(), 0666); }, "modificado"},
      {"link planted", [&] { ::unlink(path.c_str()); ::symlink(outside.c_str(), path.c_str()); }, "modificado"},
  };
  const base::Time at = base::Time::Unix(1760000000, 250);
  testing::FixedClock clock(at);
  ASSERT_THAT(canaries.Check({folder}), IsEmpty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    auto events = canaries.Check({folder});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, "ransomware.canary");
    EXPECT_EQ(events[0].Severity, "critical");
    EXPECT_EQ(events[0].Technique, "T1486");
    EXPECT_EQ(events[0].Summary, std::string("Archivo señuelo ") + c.state + " en " + folder);
    EXPECT_EQ(events[0].OccurredAt, at);
    EXPECT_EQ(events[0].Details, (base::Map<base::json::Value>{{"path", base::json::Value::String(path)},
                                                                {"state", base::json::Value::String(c.state)}}));
    // A regular decoy again, written beside and renamed over what stood there.
    EXPECT_TRUE(S_ISREG(statOf(path).st_mode));
    EXPECT_EQ(base::testing::ReadFile(path), canaryContent(folder));
    EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  }
  EXPECT_EQ(base::testing::ReadFile(outside), "someone else's file");
}

TEST_F(CanariesTest, FileThereBeforeWatchingIsOverwrittenQuietlyKeepingItsMode) {
  const std::string path = dir.Write("docs/" + std::string(kDecoyName), "a real document?", 0600);
  EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  EXPECT_EQ(base::testing::ReadFile(path), canaryContent(folder));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0600u);
}

TEST_F(CanariesTest, MissingFolderIsTriedAgainAtEveryCheck) {
  const std::string later = dir.Path("later");
  EXPECT_THAT(canaries.Check({later}), IsEmpty());
  EXPECT_THAT(canaries.Hashes, IsEmpty());
  dir.Mkdir("later");
  EXPECT_THAT(canaries.Check({later}), IsEmpty());
  EXPECT_TRUE(canaries.Hashes.contains(decoy(later)));
}

TEST_F(CanariesTest, VanishedFolderIsReportedOncePerStateChange) {
  ASSERT_THAT(canaries.Check({folder}), IsEmpty());
  std::filesystem::remove_all(folder);
  auto first = canaries.Check({folder});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(stateOf(first[0]), "eliminado");
  for (int i = 0; i < 20; ++i) EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  EXPECT_TRUE(canaries.Hashes.contains(decoy(folder)));  // the old record stays

  dir.Mkdir("docs");  // back: rewritten quietly, and the next loss is news again
  EXPECT_THAT(canaries.Check({folder}), IsEmpty());
  ::unlink(decoy(folder).c_str());
  EXPECT_EQ(canaries.Check({folder}).size(), 1u);
}

// The folder's owner put a link in its place, to a folder holding a file
// with the decoy's name and content: the decoy counts as one that cannot be
// read, and nothing is written or removed through the link.
TEST_F(CanariesTest, FolderSwappedForALinkIsNeitherReadNorWrittenThrough) {
  ASSERT_THAT(canaries.Check({folder}), IsEmpty());
  const std::string elsewhere = dir.Mkdir("elsewhere");
  const std::string theirs = dir.Write("elsewhere/" + std::string(kDecoyName), canaryContent(folder));
  const ino_t inode = statOf(theirs).st_ino;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // anyone could have put the link there
  std::filesystem::rename(folder, dir.Path("moved"));
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);

  auto events = canaries.Check({folder});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(stateOf(events[0]), "modificado");
  EXPECT_TRUE(canaries.Hashes.contains(decoy(folder)));  // the write failed: the old record stays
  EXPECT_THAT(canaries.Check({}), IsEmpty());
  EXPECT_THAT(canaries.Hashes, IsEmpty());
  EXPECT_EQ(testing::listFolder(elsewhere), std::set<std::string>{kDecoyName});
  EXPECT_EQ(statOf(theirs).st_ino, inode);
  EXPECT_TRUE(exists(dir.Path("moved/") + kDecoyName));
}

TEST_F(CanariesTest, DroppedFoldersLoseOnlyUnchangedDecoys) {
  const std::string kept = dir.Mkdir("kept"), changed = dir.Mkdir("changed"), dropped = dir.Mkdir("dropped");
  ASSERT_THAT(canaries.Check({kept, changed, dropped}), IsEmpty());
  dir.Write("changed/" + std::string(kDecoyName), "tampered");
  EXPECT_THAT(canaries.Check({kept}), IsEmpty());  // dropped folders raise nothing
  EXPECT_FALSE(exists(decoy(dropped)));
  EXPECT_EQ(base::testing::ReadFile(decoy(changed)), "tampered");
  EXPECT_EQ(canaries.Hashes.size(), 1u);

  EXPECT_THAT(canaries.Check({}), IsEmpty());
  EXPECT_FALSE(exists(decoy(kept)));
  EXPECT_THAT(canaries.Hashes, IsEmpty());
}

TEST_F(CanariesTest, RemoveDeletesUnchangedDecoysAndForgetsAll) {
  const std::string other = dir.Mkdir("other");
  ASSERT_THAT(canaries.Check({folder, other}), IsEmpty());
  dir.Write("other/" + std::string(kDecoyName), "tampered");
  canaries.Remove();
  EXPECT_FALSE(exists(decoy(folder)));
  EXPECT_EQ(base::testing::ReadFile(decoy(other)), "tampered");
  EXPECT_THAT(canaries.Hashes, IsEmpty());
}

TEST_F(CanariesTest, OneFolderNamedTwiceHasOneDecoy) {
  ASSERT_THAT(canaries.Check({folder + "/", folder}), IsEmpty());
  EXPECT_EQ(canaries.Hashes.size(), 1u);
  EXPECT_EQ(base::testing::ReadFile(decoy(folder)), canaryContent(folder + "/"));  // the first text's content
  ::unlink(decoy(folder).c_str());
  auto events = canaries.Check({folder, folder});
  ASSERT_EQ(events.size(), 1u);  // the second visit finds it rewritten
  EXPECT_EQ(canaries.Hashes.size(), 1u);
}

TEST_F(CanariesTest, RemoveDecoyNeedsTheExpectedContent) {
  const std::string path = dir.Write("d", "decoy");
  removeDecoy(path, base::Sha256Hex("other"));
  EXPECT_TRUE(exists(path));
  removeDecoy(path, base::Sha256Hex("decoy"));
  EXPECT_FALSE(exists(path));
  removeDecoy(path, base::Sha256Hex("decoy"));  // gone already: nothing to report
}

TEST_F(CanariesTest, RecordIsStoredUnderHashes) {
  EXPECT_EQ(base::json::Marshal(Canaries{}), R"({"hashes":null})");
  ASSERT_THAT(canaries.Check({folder}), IsEmpty());
  const std::string text = base::json::Marshal(canaries);
  EXPECT_EQ(text, R"({"hashes":{")" + decoy(folder) + R"(":")" + canaries.Hashes.begin()->second + R"("}})");
  Canaries loaded;
  ASSERT_TRUE(base::json::Unmarshal(text, loaded).has_value());
  EXPECT_EQ(loaded, canaries);
  EXPECT_THAT(loaded.Check({folder}), IsEmpty());  // the loaded record knows the decoy
}

}  // namespace
}  // namespace detect
