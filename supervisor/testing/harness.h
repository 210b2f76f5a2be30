// Runs the real supervisor program in tests, with a private directory made
// the way its parent makes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace supervisor_testing {

namespace fs = std::filesystem;

inline constexpr uid_t kOtherUser = 65534;  // nobody
inline constexpr gid_t kOtherGroup = 65534;  // nogroup

// A temporary base folder holding one private directory "sv-cd-XXXXXX" (0700)
// with its clamd.conf (0600); everything is removed on destruction.
class Workspace {
 public:
  Workspace();
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  fs::path base;  // 0711, so that another user can reach the directory
  fs::path dir;
  fs::path conf;
  fs::path report;  // where the fake engine records how it was started
  fs::path output;  // the supervisor's standard output and error
};

struct Launch {
  std::vector<std::string> args;  // after the program name
  std::vector<std::pair<std::string, std::string>> env;
  std::string program;            // the supervisor unless set
  fs::path output = "/dev/null";  // standard output and error
  std::optional<uid_t> user;      // run as this user (and kOtherGroup); needs root
  bool forbid_new_processes = false;
  bool ignore_sigchld = false;
};

// One running supervisor with a pipe on its standard input.
class Supervisor {
 public:
  explicit Supervisor(const Launch& launch);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  pid_t pid() const { return pid_; }
  void WriteInput(char byte);
  void CloseInput();
  void Signal(int signal_number);
  // The exit status; -1 (and a test failure) when it did not exit normally
  // within the time limit.
  int Wait();
  std::chrono::milliseconds elapsed() const { return elapsed_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::chrono::steady_clock::time_point started_;
  std::chrono::milliseconds elapsed_{0};
};

// Runs the supervisor with its standard input closed at once.
int RunToEnd(const Launch& launch);

// The fake engine started by the supervisor in the workspace.
Launch FakeEngineLaunch(const Workspace& ws, const std::string& mode = "run");

// FakeEngineLaunch run as kOtherUser. That user may not reach the build tree
// (a checkout under /root), so the supervisor and the fake engine run from
// copies in ws.base. Needs root.
Launch OtherUserLaunch(const Workspace& ws, const std::string& mode = "run");

// Polls until done() or the time limit; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// key=value lines of the fake engine's report; empty until it exists.
std::map<std::string, std::string> ReadReport(const fs::path& path);

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0600);

bool ProcessExists(pid_t pid);

}  // namespace supervisor_testing
