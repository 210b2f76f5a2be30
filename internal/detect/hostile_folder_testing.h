// Test helpers of the detect package for an ordinary user who races the
// agent from a process of their own: a child that runs as that user, and a
// tree in which the user keeps swapping a folder they own for a link to a
// folder only root may enter. Needs root (the fixture skips without it).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/temp_dir.h"

namespace detect::testing {

// The ordinary user who races the agent.
inline constexpr uid_t kNobody = 65534;

// Runs body in a forked child as the ordinary user kNobody (its group too, no
// supplementary groups); the child's exit status is body's answer.
inline pid_t forkAsNobody(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
    ::_exit(body());
  }
  return pid;
}

// A tree in which the ordinary user owns user/ and user/d/ and, once
// startSwapping() is called, keeps exchanging user/d with user/l, a link to
// rootOnly, a folder only root may enter. userFolder and rootFolder stay open
// on the two folders whatever their names.
class SwappedFolder : public ::testing::Test {
 protected:
  static constexpr long kMaxSwaps = 50'000'000;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    rootOnly = dir.Mkdir("rootonly", 0700);
    user = dir.Mkdir("user", 0755);
    ASSERT_EQ(::chown(user.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::mkdir((user + "/d").c_str(), 0755), 0);
    ASSERT_EQ(::chown((user + "/d").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::symlink(rootOnly.c_str(), (user + "/l").c_str()), 0);
    ASSERT_EQ(::lchown((user + "/l").c_str(), kNobody, kNobody), 0);
    userFolder.reset(::open((user + "/d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    rootFolder.reset(::open(rootOnly.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(userFolder && rootFolder);
  }

  void TearDown() override { stopSwapping(); }

  // Starts the user's process; it swaps until stopSwapping() or kMaxSwaps.
  void startSwapping() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string a = user + "/d", b = user + "/l";
    swapper = forkAsNobody([&] {
      ::close(fds[1]);
      for (long i = 0; i < kMaxSwaps; ++i) {
        if (i % 64 == 0 && closedByParent(fds[0])) return 0;
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return 3;
      }
      return 0;
    });
    ::close(fds[0]);
    stop.reset(fds[1]);
  }

  void stopSwapping() {
    if (swapper <= 0) return;
    stop.reset();
    const std::optional<int> status = base::testing::AwaitChild(swapper, std::chrono::seconds(60));
    swapper = -1;
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "swapper: " << status.value_or(-1);
  }

  // Puts the user's folder back under user/d once the swapping stopped.
  void holdStill() {
    struct stat held {};
    if (::lstat((user + "/d").c_str(), &held) == 0 && S_ISLNK(held.st_mode)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (user + "/d").c_str(), AT_FDCWD, (user + "/l").c_str(), RENAME_EXCHANGE), 0);
    }
  }

  // Writes name with content into folder, owned by owner.
  static void writeAt(int folder, const char* name, const std::string& content, uid_t owner) {
    base::UniqueFd fd(::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd) << name << ": " << std::strerror(errno);
    ASSERT_TRUE(base::WriteAll(fd.get(), content, name));
    ASSERT_EQ(::fchown(fd.get(), owner, owner), 0);
  }

  static std::string readAt(int folder, const char* name) {
    base::UniqueFd fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return "";
    std::string text(4096, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  }

  base::testing::TempDir dir{"detect-hostile"};
  std::string rootOnly, user;
  base::UniqueFd userFolder, rootFolder, stop;
  pid_t swapper = -1;

 private:
  // True once every writer of the pipe whose read end is fd has closed it.
  static bool closedByParent(int fd) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

}  // namespace detect::testing
