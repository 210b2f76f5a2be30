// Test helpers of the package: a server on a temporary socket, the peer
// script that speaks to it under other identities, a thread count.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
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
