/*
 * Starts a program as a child process with a pipe as its standard input, and gives tests the ways
 * to make it stop and to collect its status. A Workspace supplies the paths, a Launch built from
 * them describes the run, and constructing a Supervisor forks at once. Tests then write to the
 * pipe, close it or send a signal, and Wait collects the child. The child's process id is shared
 * state: Wait clears it on success, and the destructor stops whatever is still uncollected.
 * Declare the Workspace before the Supervisor, so that the process is gone before its directory is
 * removed.
 */
#include "supervisor/testing/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace supervisor_testing {
namespace {

constexpr auto kExitLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(5);

// mkdtemp replaces the X's in place, so it needs a writable copy, which then holds the real path.
fs::path MakeTempDir(const fs::path& pattern) {
  std::string text = pattern.string();
  if (mkdtemp(text.data()) == nullptr) throw std::runtime_error("mkdtemp " + text);
  return text;
}

// The environment of the child, prepared before fork.
std::vector<std::string> ChildEnvironment(const Launch& launch) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    bool replaced = false;
    // Comparing with the "=" included keeps a longer name that merely begins with the key. A
    // replaced entry is dropped, not duplicated, because getenv could otherwise find the inherited
    // value first.
    for (const auto& [key, value] : launch.env) replaced |= text.starts_with(key + "=");
    if (!replaced) env.push_back(text);
  }
  for (const auto& [key, value] : launch.env) env.push_back(key + "=" + value);
  return env;
}

// The pointers refer into texts, which must stay alive and unchanged until exec; the final null
// ends the list as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only plain system calls until exec.
[[noreturn]] void ExecSupervisor(const Launch& launch, int input, int output, char** argv,
                                 char** envp) {
  // dup2 clears close-on-exec on the copies, so they survive exec while the pipe's own descriptors
  // close. If the child kept the write end, it would never see end of input.
  if (dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
      dup2(output, STDERR_FILENO) < 0) {
    _exit(125);
  }
  // An ignored signal stays ignored across exec, unlike a handler.
  if (launch.ignore_sigchld) signal(SIGCHLD, SIG_IGN);
  if (launch.user) {
    // Groups go first: once the user id is given up, the process may no longer change them.
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
        setresuid(*launch.user, *launch.user, *launch.user) != 0) {
      _exit(125);
    }
  }
  // Lowered only after the change of user, which would otherwise make the
  // exec itself fail for being over the limit.
  if (launch.forbid_new_processes) {
    rlimit none{0, 0};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(125);
  }
  // Reached only if exec failed; 126 tells that apart from the 125 of a failed setup step.
  execve(argv[0], argv, envp);
  _exit(126);
}

}  // namespace

Workspace::Workspace() {
  base = MakeTempDir(fs::temp_directory_path() / "supervisor-test-XXXXXX");
  fs::permissions(base, fs::perms(0711));
  dir = MakeTempDir(base / "sv-cd-XXXXXX");
  conf = dir / "clamd.conf";
  WriteFile(conf, "# written by the test\n");
  report = base / "engine-report";
  output = base / "output.log";
}

Workspace::~Workspace() {
  std::error_code ignored;
  fs::remove_all(base, ignored);
}

// Arguments and environment are built before fork, so the child allocates nothing. The output file
// is also opened here, with the test's own rights, even when the child changes user.
Supervisor::Supervisor(const Launch& launch) {
  std::vector<std::string> args{launch.program.empty() ? SUPERVISOR_PATH : launch.program};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = ChildEnvironment(launch);
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  int output = open(launch.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (output < 0) throw std::runtime_error("open " + launch.output.string());

  started_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) ExecSupervisor(launch, pipe_fds[0], output, argv.data(), envp.data());
  close(pipe_fds[0]);
  close(output);
  input_ = pipe_fds[1];
  if (pid_ < 0) throw std::runtime_error("fork");
}

Supervisor::~Supervisor() {
  // Wait has already collected the child, or none was started.
  if (pid_ <= 0) return;
  // A test that failed half-way: let the supervisor stop its daemon (which
  // has no parent-death guard, unlike the fake) before killing it.
  CloseInput();
  auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  while (waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Supervisor::WriteInput(char byte) { ASSERT_EQ(write(input_, &byte, 1), 1); }

// Safe to repeat: the destructor calls it again after a test has done so.
void Supervisor::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

void Supervisor::Signal(int signal_number) { ASSERT_EQ(kill(pid_, signal_number), 0); }

int Supervisor::Wait() {
  int status = 0;
  pid_t reaped = 0;
  auto deadline = std::chrono::steady_clock::now() + kExitLimit;
  while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // On a timeout reaped is 0 and pid_ is kept, so the destructor still stops the process.
  if (reaped != pid_) {
    ADD_FAILURE() << "the supervisor did not exit in time";
    return -1;
  }
  // The kernel may reuse a collected id, so it must not be signalled later.
  pid_ = -1;
  elapsed_ = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started_);
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the supervisor ended by signal " << WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

int RunToEnd(const Launch& launch) {
  Supervisor supervisor(launch);
  supervisor.CloseInput();
  return supervisor.Wait();
}

// args[0] is the engine's path and args[1] its configuration; callers replace args[0] to run
// another executable.
Launch FakeEngineLaunch(const Workspace& ws, const std::string& mode) {
  return Launch{
      .args = {FAKE_ENGINE_PATH, ws.conf.string()},
      .env = {{"FAKE_ENGINE_REPORT", ws.report.string()}, {"FAKE_ENGINE_MODE", mode}},
      .output = ws.output,
  };
}

Launch OtherUserLaunch(const Workspace& ws, const std::string& mode) {
  Launch launch = FakeEngineLaunch(ws, mode);
  const fs::path supervisor = ws.base / "supervisor", engine = ws.base / "fake-engine";
  fs::copy_file(SUPERVISOR_PATH, supervisor, fs::copy_options::overwrite_existing);
  fs::copy_file(FAKE_ENGINE_PATH, engine, fs::copy_options::overwrite_existing);
  fs::permissions(supervisor, fs::perms(0755));
  fs::permissions(engine, fs::perms(0755));
  launch.program = supervisor.string();
  launch.args[0] = engine.string();
  launch.user = kOtherUser;
  return launch;
}

// done() is tested before the clock, so it runs at least once even with a zero limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::map<std::string, std::string> ReadReport(const fs::path& path) {
  std::map<std::string, std::string> fields;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first "=" only: "arg3=/a=b" gives key "arg3" and value "/a=b".
    auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

// A file that cannot be opened reads as empty, so callers can poll for one not yet created.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path.string());
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // fchmod stands first so that it runs even after a failed write.
  ok = fchmod(fd, mode) == 0 && ok;  // the umask must not change the mode
  close(fd);
  if (!ok) throw std::runtime_error("write " + path.string());
}

// Signal 0 only checks. A refusal such as EPERM still means the process exists, and so does an
// ended one not yet collected by its parent.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace supervisor_testing
