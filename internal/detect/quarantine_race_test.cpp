// Quarantine and restore against an ordinary user who races them from
// another process: swapping a folder of the path for a link to a folder of
// root's, writing to the file while it is quarantined, or a quarantine
// killed half-way. Each test asserts what must hold whichever way the race
// falls, over a bounded number of tries.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/detect/detect_testing.h"
#include "internal/detect/hostile_folder_testing.h"
#include "internal/detect/quarantine.h"

namespace detect {
namespace {

using base::testing::IsOk;

using testing::forkAsNobody;
using testing::kNobody;

bool exists(int folder, const char* name) {
  struct stat info {};
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

using testing::listFolder;

// Samples in folder whose record is missing.
std::vector<std::string> orphanSamples(const std::string& folder) {
  const std::set<std::string> names = listFolder(folder);
  std::vector<std::string> orphans;
  for (const std::string& name : names) {
    if (name.ends_with(".bin") && !names.contains(name.substr(0, name.size() - 4) + ".json")) orphans.push_back(name);
  }
  return orphans;
}

// The user's folder user/d holds the file detected.
class HostileFolder : public testing::SwappedFolder {
 protected:
  std::string victim() const { return user + "/d/victim"; }
  std::string folder() const { return dir.Path("quarantine"); }
};

TEST_F(HostileFolder, QuarantineNeverRemovesAFileOfRootsThroughASwappedFolder) {
  const std::string content = "detected";
  writeAt(rootFolder.get(), "victim", content, 0);
  startSwapping();
  int quarantined = 0;
  for (int run = 0; run < 200; ++run) {
    if (!exists(userFolder.get(), "victim")) writeAt(userFolder.get(), "victim", content, kNobody);
    auto entry = Quarantine(victim(), folder(), base::Sha256Hex(content));
    ASSERT_EQ(readAt(rootFolder.get(), "victim"), content) << "root's file went in run " << run;
    if (entry) {
      EXPECT_FALSE(exists(userFolder.get(), "victim")) << "quarantined, yet the detected file stayed, run " << run;
      EXPECT_EQ(entry->UID, kNobody);
      ++quarantined;
    }
  }
  stopSwapping();
  // Once the folder holds still, the same call quarantines the user's file.
  if (!exists(userFolder.get(), "victim")) writeAt(userFolder.get(), "victim", content, kNobody);
  holdStill();
  ASSERT_THAT(Quarantine(victim(), folder(), base::Sha256Hex(content)), IsOk());
  EXPECT_FALSE(exists(userFolder.get(), "victim"));
  EXPECT_EQ(readAt(rootFolder.get(), "victim"), content);
  RecordProperty("quarantined while racing", quarantined);
}

TEST_F(HostileFolder, RestoreNeverCreatesAFileInAFolderOfRoots) {
  const std::string content = "echo restored\n";
  writeAt(userFolder.get(), "victim", content, kNobody);
  auto entry = Quarantine(victim(), folder(), base::Sha256Hex(content));
  ASSERT_THAT(entry, IsOk());
  const std::string bin = base::testing::ReadFile(folder() + "/" + entry->ID + ".bin");
  const std::string record = base::testing::ReadFile(folder() + "/" + entry->ID + ".json");
  startSwapping();
  for (int run = 0; run < 300; ++run) {
    ::unlinkat(userFolder.get(), "victim", 0);
    if (!std::filesystem::exists(folder() + "/" + entry->ID + ".json")) {
      dir.Write("quarantine/" + entry->ID + ".bin", bin, 0600);
      dir.Write("quarantine/" + entry->ID + ".json", record, 0600);
    }
    auto restored = Restore(entry->ID, folder());
    ASSERT_FALSE(exists(rootFolder.get(), "victim")) << "restored into root's folder in run " << run;
    if (restored) {
      EXPECT_EQ(readAt(userFolder.get(), "victim"), content) << run;
    } else {
      EXPECT_TRUE(std::filesystem::exists(folder() + "/" + entry->ID + ".json")) << run;
    }
  }
}

// The writer's side of a run, shared with the parent: which records the
// writer finished while the file still had a name (so before quarantine
// removed it), and when to stop.
struct WriterLog {
  static constexpr int kMaxRecords = 4000;
  std::atomic<int> stop;
  std::atomic<int> written;
  std::atomic<unsigned char> linked[kMaxRecords];
};

std::string recordText(int k) {
  char text[16];
  std::snprintf(text, sizeof text, "<%07d>", k);
  return text;
}

class WriterRace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    void* shared = ::mmap(nullptr, sizeof(WriterLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    log = static_cast<WriterLog*>(shared);
  }
  void TearDown() override {
    if (log != nullptr) ::munmap(log, sizeof(WriterLog));
  }

  // Starts a writer, as the file's ordinary owner, that waits delay and then
  // appends one record after another to path, each through its own open, until
  // the file is gone or it is told to stop.
  pid_t startWriter(const std::string& path, std::chrono::nanoseconds delay) {
    std::memset(static_cast<void*>(log), 0, sizeof(WriterLog));
    return forkAsNobody([this, path, delay] {
      const auto start = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - start < delay && log->stop.load() == 0) {
      }
      for (int k = 1; k < WriterLog::kMaxRecords && log->stop.load() == 0; ++k) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        const std::string text = recordText(k);
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 4;
        struct stat info {};
        if (::fstat(fd, &info) != 0) return 5;
        if (info.st_nlink > 0) log->linked[k] = 1;
        log->written = k;
        ::close(fd);
      }
      return 0;
    });
  }

  base::testing::TempDir dir{"detect-writer"};
  WriterLog* log = nullptr;
};

// A record the writer finished while the file still had its name must be in
// whatever holds the file afterwards: the file itself when quarantine refused,
// or the sample it restores to when quarantine succeeded.
TEST_F(WriterRace, NoWriteFinishedBeforeTheRemovalIsLost) {
  std::string initial(4 << 20, '\0');
  for (size_t i = 0; i < initial.size(); ++i) initial[i] = static_cast<char>('a' + i % 23);
  const std::string sha256 = base::Sha256Hex(initial);
  const std::string path = dir.Path("data");
  auto place = [&] {
    dir.Write("data", initial, 0644);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  };
  // How long one quarantine takes here: the writer starts anywhere in it.
  place();
  const auto before = std::chrono::steady_clock::now();
  auto calibration = Quarantine(path, dir.Path("quarantine"), sha256);
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_THAT(calibration, IsOk());

  constexpr int kRuns = 60;
  std::mt19937 random(12345);
  int succeeded = 0, refused = 0;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    place();
    const auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(took) * (random() % 1200) / 1000;
    const pid_t writer = startWriter(path, delay);
    auto entry = Quarantine(path, dir.Path("quarantine"), sha256);
    log->stop = 1;
    const std::optional<int> status = base::testing::AwaitChild(writer, std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status.value_or(-1);
    if (entry) {
      ++succeeded;
      ASSERT_THAT(Restore(entry->ID, dir.Path("quarantine")), IsOk());
    } else {
      ++refused;
      EXPECT_TRUE(entry.error().Is(ErrChanged())) << entry.error().message();
    }
    const std::string kept = base::testing::ReadFile(path);
    ASSERT_EQ(kept.compare(0, initial.size(), initial), 0) << "the file's first bytes changed";
    for (int k = 1; k <= log->written; ++k) {
      if (log->linked[k] != 0) {
        ASSERT_NE(kept.find(recordText(k), initial.size()), std::string::npos)
            << "record " << k << " of " << log->written << " lost; quarantine "
            << (entry ? "succeeded" : entry.error().message());
      }
    }
    ::unlink(path.c_str());
  }
  EXPECT_EQ(succeeded + refused, kRuns);
  RecordProperty("quarantined", succeeded);
  RecordProperty("refused", refused);
}

// A quarantine killed at any moment leaves the file where it was or a whole
// sample with its record; the next quarantine clears what the killed one left.
TEST(QuarantineKilled, LosesNothingAndTheNextOneClearsItsLeftovers) {
  base::testing::TempDir dir{"detect-killed"};
  const std::string folder = dir.Path("quarantine");
  std::string content(16 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 >> 5);
  const std::string sha256 = base::Sha256Hex(content);
  int orphansSeen = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    const std::string path = dir.Write("file" + std::to_string(run), content);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(Quarantine(path, folder, sha256) ? 0 : 1);
    // Kill it as soon as its sample shows up, or after it ended by itself.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (orphanSamples(folder).empty() && std::chrono::steady_clock::now() < limit) {
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) break;
      std::this_thread::yield();
    }
    if (!orphanSamples(folder).empty()) ++orphansSeen;
    ::kill(child, SIGKILL);
    base::testing::AwaitChild(child, std::chrono::seconds(60));

    if (!std::filesystem::exists(path)) {  // the file went: a whole sample must hold it
      bool restored = false;
      for (const std::string& name : listFolder(folder)) {
        if (!name.ends_with(".json")) continue;
        auto entry = Inspect(name.substr(0, 32), folder);
        if (entry && entry->Path == path) restored = Restore(entry->ID, folder).has_value();
      }
      ASSERT_TRUE(restored) << "the file is neither in place nor in quarantine";
    }
    EXPECT_EQ(base::testing::ReadFile(path), content);

    const std::string other = dir.Write("other", "x");
    ASSERT_THAT(Quarantine(other, folder, base::Sha256Hex("x")), IsOk());
    EXPECT_THAT(orphanSamples(folder), ::testing::IsEmpty());
  }
  RecordProperty("killed with a sample half written", orphansSeen);
}

// Concurrent quarantines into one folder, from threads of this process: none
// removes the sample another one is still writing.
TEST(QuarantineConcurrent, EveryQuarantineKeepsItsSample) {
  base::testing::TempDir dir{"detect-concurrent"};
  const std::string folder = dir.Path("quarantine");
  const std::string content(1 << 20, 'c');
  const std::string sha256 = base::Sha256Hex(content);
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) paths.push_back(dir.Write("f" + std::to_string(i), content));
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = static_cast<size_t>(t); i < paths.size(); i += 3) {
        if (!Quarantine(paths[i], folder, sha256)) ++failed;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(listFolder(folder).size(), 2 * paths.size());
  for (const std::string& name : listFolder(folder)) {
    if (name.ends_with(".json")) EXPECT_THAT(Restore(name.substr(0, 32), folder), IsOk());
  }
  for (const std::string& path : paths) EXPECT_EQ(base::testing::ReadFile(path), content) << path;
}

}  // namespace
}  // namespace detect
