// Blocked process names inside a PID namespace of the test's own: pid 1 of
// the namespace and the agent's own process are never signalled, whatever
// the policy names, while another process of a blocked name is ended.
#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadFile;

// Starts a copy of sleep named name; returns in the child only on failure.
pid_t startNamed(const std::string& program, const std::string& name) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// In the namespace, with its own /proc: waits until pids 1 and 2 run the
// copy, runs the periodic checks and writes the events queued as JSON to fd.
[[noreturn]] void runAgentInNamespace(Agent& agent, int fd) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
    ::_exit(11);
  }
  for (int i = 0; i < 300; ++i) {
    if (ReadFile("/proc/1/comm") == "bloqueado\n" && ReadFile("/proc/2/comm") == "bloqueado\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::getpid() != 3) ::_exit(12);
  agent.watch(base::Context());
  const std::string events = base::json::Marshal(agent.State.Pending);
  ::_exit(::write(fd, events.data(), events.size()) == static_cast<ssize_t>(events.size()) ? 0 : 13);
}

TEST(WatchPidNamespaceTest, NeverSignalsInitOrTheAgentItself) {
  VANTOR_REQUIRE_ROOT();
  base::testing::TempDir dir;
  const std::string program = dir.Path("bloqueado");
  fs::copy_file("/bin/sleep", program);
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
  ASSERT_NE(agent, nullptr);
  agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  std::string self = ReadFile("/proc/self/comm");
  self.pop_back();  // the line feed
  agent->State.Policy->Document.Processes.Blocked = {"BLOQUEADO", testing::upper(self)};
  agent->State.Policy->Document.Devices.USBStorage = "allow";

  // Close-on-exec: the copies of sleep must not hold the pipe open.
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const pid_t outer = ::fork();
  if (outer == 0) {
    ::close(pipe[0]);
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(10);
    const pid_t init = startNamed(program, "bloqueado");   // pid 1 of the namespace
    const pid_t other = startNamed(program, "bloqueado");  // pid 2
    const pid_t self = ::fork();                           // pid 3: the agent
    if (self == 0) runAgentInNamespace(*agent, pipe[1]);
    const std::optional<int> agentEnd = base::testing::AwaitChild(self, std::chrono::seconds(60));
    if (!agentEnd) {
      ::kill(init, SIGKILL);
      ::_exit(23);
    }
    const int status = *agentEnd;
    bool otherEnded = false;
    for (int i = 0; i < 100 && !otherEnded; ++i) {
      otherEnded = ::waitpid(other, nullptr, WNOHANG) == other;
      if (!otherEnded) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool initAlive = ::waitpid(init, nullptr, WNOHANG) == 0;
    // Ending pid 1 ends the namespace: the kernel kills every other process
    // in it, and pid 1 ends only once they are reaped, so they are reaped
    // first.
    ::kill(init, SIGKILL);
    if (!otherEnded) ::waitpid(other, nullptr, 0);
    ::waitpid(init, nullptr, 0);
    if (!WIFEXITED(status)) ::_exit(20);
    if (WEXITSTATUS(status) != 0) ::_exit(WEXITSTATUS(status));
    ::_exit(!initAlive ? 21 : !otherEnded ? 22 : 0);
  }
  ::close(pipe[1]);
  const std::optional<std::string> read = base::testing::ReadUntilClosed(pipe[0], std::chrono::seconds(90));
  ::close(pipe[0]);
  const std::optional<int> status = base::testing::AwaitChild(outer, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the namespace's first process did not end";
  ASSERT_TRUE(read.has_value()) << "the agent in the namespace wrote no answer in time";
  const std::string& events = *read;
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  // 10: no PID namespace; 11: no /proc of its own; 12: not pid 3; 20: the
  // agent was signalled; 21: pid 1 ended; 22: the other blocked process
  // still ran; 23: the agent's checks did not end within a minute.
  ASSERT_EQ(WEXITSTATUS(*status), 0) << events;

  std::vector<protocol::Event> queued;
  ASSERT_TRUE(base::json::Unmarshal(events, queued).has_value()) << events;
  ASSERT_EQ(queued.size(), 1u) << events;
  EXPECT_EQ(queued[0].Kind, "process.blocked");
  EXPECT_EQ(queued[0].Summary, "Proceso bloqueado: bloqueado");
  EXPECT_EQ(queued[0].Details.at("pid"), base::json::Value::Int(2));
}

}  // namespace
}  // namespace agent
