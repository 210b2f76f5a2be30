// Running the built program in tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/testing/temp_dir.h"

namespace clitest {

// A socket of this test process's own, so that services started by tests
// running at once never meet on the system's socket path.
inline std::string TestSocket() { return "/tmp/vantor-agent-test-" + std::to_string(::getpid()) + ".sock"; }

inline base::RunOutput Agent(std::vector<std::string> args, std::vector<base::EnvChange> env = {}) {
  args.insert(args.begin(), AGENT_PATH);
  env.insert(env.begin(), base::EnvChange{"VANTOR_AGENT_SOCKET", TestSocket()});
  env.insert(env.begin(), base::EnvChange{"VANTOR_ENROLL_TOKEN", std::nullopt});
  env.insert(env.begin(), base::EnvChange{"VANTOR_UNINSTALL_CODE", std::nullopt});
  env.insert(env.begin(), base::EnvChange{"VANTOR_AGENT_CHILD", std::nullopt});
  return base::Run(base::Context(), {.argv = args, .env = env}, {.capture = base::Capture::kSeparate});
}

// Stand-in system tools first on PATH, each recording its call in
// dir/calls.txt, so that the plans the program executes change nothing.
inline std::string FakeToolsPath(const base::testing::TempDir& dir) {
  const std::string fake = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + dir.Path("calls.txt") + "'\n";
  for (const char* tool : {"nft", "rm", "modprobe", "sh", "tee", "ln", "mkdir"}) {
    dir.Write(std::string("bin/") + tool, fake, 0755);
  }
  return dir.Path("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
}

inline int ExitCode(const base::Status& status) {
  if (status) return 0;
  auto* exit = status.error().As<base::ExitError>();
  return exit ? exit->code : -1;
}

inline int ExitCode(const base::RunOutput& out) { return ExitCode(out.status); }

// The program running in the background with its standard error in a file.
class Started {
 public:
  // args start with the program's path unless withProgram is true.
  Started(const base::testing::TempDir& dir, std::vector<std::string> args, std::vector<base::EnvChange> env = {},
          bool inputPipe = false, bool withProgram = true)
      : logPath_(dir.Path("agent.log")) {
    log_.reset(::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (withProgram) args.insert(args.begin(), AGENT_PATH);
    env.insert(env.begin(), base::EnvChange{"VANTOR_AGENT_CHILD", std::nullopt});
    env.insert(env.begin(), base::EnvChange{"VANTOR_AGENT_SOCKET", dir.Path("agent.sock")});
    auto started = base::Process::Start({.argv = args, .env = env},
                                        {.input_pipe = inputPipe, .error = base::ChildOutput::Fd(log_.get())});
    EXPECT_TRUE(started.has_value()) << started.error().message();
    if (started) process_ = std::move(*started);
  }

  base::Process& process() { return *process_; }
  std::string Log() const { return base::testing::ReadFile(logPath_); }

  // Waits until the log holds text; false after timeout.
  bool AwaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends sig and returns the exit status.
  int Stop(int sig) {
    EXPECT_TRUE(process_->Signal(sig).has_value());
    return ExitCode(process_->Wait());
  }

 private:
  std::string logPath_;
  base::UniqueFd log_;
  std::unique_ptr<base::Process> process_;
};

}  // namespace clitest
