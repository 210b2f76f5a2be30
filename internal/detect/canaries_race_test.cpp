// Decoys against an ordinary user who owns a watched folder and keeps
// swapping it for a link to a folder of root's from another process, while
// the decoys are written, checked and removed tick after tick.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/detect/canaries.h"
#include "internal/detect/detect_testing.h"
#include "internal/detect/hostile_folder_testing.h"

namespace detect {
namespace {

class DecoyFolderRace : public testing::SwappedFolder {};

// Root's folder holds a file of the decoy's name and content, as a decoy of
// its own would: a write through the link would replace it, a removal
// through the link would delete it. Neither may happen, however the race
// falls; once the folder holds still the decoy goes into the user's folder.
TEST_F(DecoyFolderRace, NothingIsWrittenOrRemovedInAFolderOfRootsThroughALink) {
  const std::string watched = user + "/d";
  const std::string content = canaryContent(watched);
  writeAt(rootFolder.get(), kDecoyName, content, 0);
  struct stat rootBefore {}, fileBefore {};
  ASSERT_EQ(::fstat(rootFolder.get(), &rootBefore), 0);
  ASSERT_EQ(::fstatat(rootFolder.get(), kDecoyName, &fileBefore, AT_SYMLINK_NOFOLLOW), 0);

  Canaries canaries;
  startSwapping();
  int written = 0;  // ticks whose decoy landed in the user's folder
  for (int tick = 0; tick < 400; ++tick) {
    SCOPED_TRACE(tick);
    canaries.Check({watched});  // not recorded: a write every tick
    if (!canaries.Hashes.empty()) ++written;
    canaries.Check({});  // dropped: a removal every tick
    ASSERT_EQ(testing::listFolder(rootOnly), std::set<std::string>{kDecoyName});
    struct stat file {};
    ASSERT_EQ(::fstatat(rootFolder.get(), kDecoyName, &file, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(file.st_ino, fileBefore.st_ino) << "root's file was replaced";
  }
  stopSwapping();
  struct stat rootAfter {};
  ASSERT_EQ(::fstat(rootFolder.get(), &rootAfter), 0);
  EXPECT_EQ(rootAfter.st_mtim.tv_sec, rootBefore.st_mtim.tv_sec);
  EXPECT_EQ(rootAfter.st_mtim.tv_nsec, rootBefore.st_mtim.tv_nsec);
  EXPECT_EQ(readAt(rootFolder.get(), kDecoyName), content);
  RecordProperty("decoys written while racing", written);

  holdStill();
  EXPECT_TRUE(canaries.Check({watched}).empty());
  EXPECT_EQ(readAt(userFolder.get(), kDecoyName), content);
  EXPECT_EQ(canaries.Hashes.size(), 1u);
}

}  // namespace
}  // namespace detect
