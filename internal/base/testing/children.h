// Waiting in tests for processes the test forked. Every wait is bounded: a
// child still running at the limit is killed and reaped, so a test whose
// child hangs fails with the cause instead of waiting for the suite's
// time-out. Header-only; for tests only; call from the test's own thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"

namespace base::testing {

// Waits up to limit for pid to end and answers its wait status. At the limit
// the child is sent SIGKILL and reaped, and the answer is empty.
inline std::optional<int> AwaitChild(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::nullopt;  // not our child, or gone already
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// Reads fd until every writer has closed it or limit has passed; answers what
// was read, or nothing when the limit passed first.
inline std::optional<std::string> ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

// A forked child running as user id uid (group uid, supplementary groups as
// given) that opens connections with open and holds them, sending nothing,
// until the object is destroyed (or 120 s pass). open runs in the child
// after it dropped its rights, with only async-signal-safe calls, and
// answers false when a connection fails. Needs root. Ready() waits (at most
// 30 s) until every connection is open; false when the child failed.
class IdleConnectionsAs {
 public:
  IdleConnectionsAs(uid_t uid, std::vector<gid_t> groups, const std::function<bool()>& open) {
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    ready_ = base::UniqueFd(ready[0]);
    release_ = base::UniqueFd(release[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Other holders' pipes are closed, so that each sees its own release alone.
      for (int fd = 3; fd < 4096; ++fd) {
        if (fd != ready[1] && fd != release[0]) ::close(fd);
      }
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      if (!open()) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      pollfd wait{.fd = release[0], .events = POLLIN, .revents = 0};
      (void)::poll(&wait, 1, 120'000);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
  }
  ~IdleConnectionsAs() {
    release_.reset();
    if (pid_ > 0) (void)AwaitChild(pid_, std::chrono::seconds(30));
  }
  IdleConnectionsAs(const IdleConnectionsAs&) = delete;
  IdleConnectionsAs& operator=(const IdleConnectionsAs&) = delete;

  bool Ready() {
    if (pid_ <= 0) return false;
    pollfd p{.fd = ready_.get(), .events = POLLIN, .revents = 0};
    char c = 0;
    return ::poll(&p, 1, 30'000) == 1 && ::read(ready_.get(), &c, 1) == 1;
  }

 private:
  pid_t pid_ = -1;
  base::UniqueFd ready_;
  base::UniqueFd release_;
};

}  // namespace base::testing
