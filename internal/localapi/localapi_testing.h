// Test helpers of the package: a server on a temporary socket, the peer
// script that speaks to it under other identities, a thread count.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/localapi/server.h"

namespace localapi::testing {

// Serves handler at dir/run/agent.sock from construction until destruction.
// The folder is opened to every user so peers under other identities reach it.
class RunningServer {
 public:
  RunningServer(const base::testing::TempDir& dir, Handler handler, ServerOptions options = {})
      : path_(dir.Path("run/agent.sock")), handler_(std::move(handler)), options_(std::move(options)) {
    ::chmod(dir.path().c_str(), 0755);
    thread_ = std::jthread([this] { result_ = Listen(ctx_, path_, handler_, options_); });
    for (int i = 0; i < 500 && !std::filesystem::exists(path_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(std::filesystem::exists(path_)) << "the server did not start";
  }
  ~RunningServer() { Stop(); }

  // Ends the server and returns what Listen returned.
  base::Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_.value_or(base::Status());
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Handler handler_;
  ServerOptions options_;
  base::Context ctx_;
  std::optional<base::Status> result_;
  std::jthread thread_;
};

// A copy in dir of the peer script from the package's testdata folder, which
// any identity can run.
inline std::string PeerScript(const base::testing::TempDir& dir, const std::string& testdata) {
  std::string script = dir.Path("peer_client.py");
  std::filesystem::copy_file(testdata + "/peer_client.py", script);
  return script;
}

// A forked child under user id uid (group uid, supplementary groups as
// given) that opens count connections to the socket at path and holds them
// idle, sending nothing, until the object is destroyed (or 120 s pass).
// Needs root. Ready() tells when every connection is open.
class IdleConnections : public base::testing::IdleConnectionsAs {
 public:
  IdleConnections(const std::string& path, uid_t uid, size_t count, std::vector<gid_t> groups = {})
      : IdleConnectionsAs(uid, std::move(groups), [address = unixAddress(path), count] {
          for (size_t i = 0; i < count; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
          }
          return true;
        }) {}

 private:
  static sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
};

// Sends line count times, one connection each, as user id uid (group uid, no
// supplementary groups) from a forked child, reading every answer to its
// end. Needs root. True when every request was answered (within 60 s).
inline bool RequestsAs(const std::string& path, uid_t uid, const std::string& line, int count) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    for (int i = 0; i < count; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      char buf[4096];
      ssize_t n = 0, got = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got += n;
      if (got == 0) ::_exit(5);
      ::close(fd);
    }
    ::_exit(0);
  }
  const auto status = base::testing::AwaitChild(pid, std::chrono::seconds(60));
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// How many threads process pid has now.
inline size_t ThreadsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ++n;
  }
  return n;
}

}  // namespace localapi::testing
