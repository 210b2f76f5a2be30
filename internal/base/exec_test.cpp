#include "internal/base/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/errno_error.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Command Sh(std::string script) { return Command{{"sh", "-c", std::move(script)}, {}}; }

// The exit detail of a failed status, or null.
const ExitError* ExitOf(const Status& status) { return status ? nullptr : status.error().As<ExitError>(); }

// True once pid is gone or only a zombie waiting for its new parent.
bool ProcessEnded(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

using base::testing::IsOk;
using base::testing::TempDir;

TEST(RunTest, CaptureModes) {
  const Command command = Sh("echo uno; echo dos >&2; echo tres");
  struct Case {
    Capture capture;
    std::string out;
    std::string err;
  };
  for (const Case& c : {Case{Capture::kStdout, "uno\ntres\n", ""}, Case{Capture::kSeparate, "uno\ntres\n", "dos\n"},
                        Case{Capture::kMerged, "uno\ndos\ntres\n", ""}}) {
    RunOutput result = base::Run(Context(), command, {.capture = c.capture});
    EXPECT_THAT(result.status, IsOk());
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(RunTest, MergedOutputKeepsTheOrderOfManyWrites) {
  RunOutput result = base::Run(Context(), Sh("i=0; while [ $i -lt 200 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done"),
                         {.capture = Capture::kMerged});
  ASSERT_TRUE(result.status);
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "o" + std::to_string(i) + "\ne" + std::to_string(i) + "\n";
  EXPECT_EQ(result.out, expected);
}

TEST(RunTest, LargeOutputOnBothPipesDoesNotDeadlock) {
  RunOutput big = base::Run(Context(), Command{{"head", "-c", "10485760", "/dev/zero"}, {}});
  ASSERT_TRUE(big.status);
  EXPECT_EQ(big.out.size(), 10485760u);

  // A child that fills standard error before writing standard output.
  RunOutput both = base::Run(Context(), Sh("head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero"),
                       {.capture = Capture::kSeparate});
  ASSERT_TRUE(both.status);
  EXPECT_EQ(both.err.size(), 3000000u);
  EXPECT_EQ(both.out.size(), 3000000u);
}

TEST(RunTest, StandardInput) {
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4097) input[i] = static_cast<char>('a' + i % 26);
  RunOutput echoed = base::Run(Context(), Command{{"cat"}, {}}, {.input = input});
  ASSERT_TRUE(echoed.status);
  EXPECT_EQ(echoed.out.size(), input.size());
  EXPECT_TRUE(echoed.out == input);

  // A child that never reads its input must not bring this process down.
  RunOutput ignored = base::Run(Context(), Command{{"true"}, {}}, {.input = input});
  EXPECT_TRUE(ignored.status);

  RunOutput empty = base::Run(Context(), Command{{"wc", "-c"}, {}}, {.input = ""});
  EXPECT_EQ(empty.out, "0\n");
  RunOutput none = base::Run(Context(), Command{{"wc", "-c"}, {}});
  EXPECT_EQ(none.out, "0\n");  // /dev/null
}

TEST(RunTest, EnvironmentChanges) {
  ::setenv("EXEC_TEST_REMOVED", "antes", 1);
  ::setenv("EXEC_TEST_CHANGED", "antes", 1);
  Command command = Sh("printf '%s|%s|%s' \"${EXEC_TEST_REMOVED-sin}\" \"$EXEC_TEST_CHANGED\" \"$EXEC_TEST_ADDED\"");
  command.env = {{"EXEC_TEST_REMOVED", std::nullopt},
                 {"EXEC_TEST_CHANGED", "después"},
                 {"EXEC_TEST_ADDED", "a b"},
                 {"EXEC_TEST_ADDED", "nuevo"}};
  RunOutput result = base::Run(Context(), command);
  ::unsetenv("EXEC_TEST_REMOVED");
  ::unsetenv("EXEC_TEST_CHANGED");
  ASSERT_TRUE(result.status);
  EXPECT_EQ(result.out, "sin|después|nuevo");

  command.env = {{"BAD=NAME", "x"}};
  EXPECT_FALSE(base::Run(Context(), command).status);
  command.env = {{"NAME", std::string("a\0b", 3)}};
  EXPECT_FALSE(base::Run(Context(), command).status);
}

TEST(RunTest, ExitStatusAndSignal) {
  RunOutput exited = base::Run(Context(), Sh("echo parcial; exit 3"));
  ASSERT_FALSE(exited.status);
  EXPECT_EQ(exited.status.error().message(), "estado de salida 3");
  EXPECT_EQ(exited.out, "parcial\n");  // output is kept on failure
  ASSERT_NE(ExitOf(exited.status), nullptr);
  EXPECT_EQ(ExitOf(exited.status)->code, 3);
  EXPECT_EQ(ExitOf(exited.status)->signal, 0);

  RunOutput signalled = base::Run(Context(), Sh("kill -TERM $$"));
  ASSERT_NE(ExitOf(signalled.status), nullptr);
  EXPECT_EQ(ExitOf(signalled.status)->code, -1);
  EXPECT_EQ(ExitOf(signalled.status)->signal, SIGTERM);
  EXPECT_EQ(signalled.status.error().message(), "terminado por la señal SIGTERM");
}

TEST(RunTest, NotFoundAndBadArguments) {
  RunOutput missing = base::Run(Context(), Command{{"no-such-program-vantor"}, {}});
  ASSERT_FALSE(missing.status);
  EXPECT_TRUE(missing.status.error().Is(ExecNotFound()));
  EXPECT_EQ(missing.status.error().message(),
            "ejecutar \"no-such-program-vantor\": no se encontró el ejecutable en $PATH");

  RunOutput not_there = base::Run(Context(), Command{{"/nonexistent/tool"}, {}});
  ASSERT_FALSE(not_there.status);
  EXPECT_TRUE(IsNotExist(not_there.status.error()));

  EXPECT_FALSE(base::Run(Context(), Command{}).status);
  EXPECT_FALSE(base::Run(Context(), Command{{"echo", std::string("a\0b", 3)}, {}}).status);
}

TEST(RunTest, TimeoutKillsTheWholeGroup) {
  // The grandchild keeps the output pipe open: without the group kill the
  // run would last as long as it sleeps.
  RunOutput result = base::Run(Context(), Sh("sleep 100 & echo $!; wait"), {.timeout = 300ms});
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().Is(ContextDeadlineExceeded()));
  ASSERT_NE(ExitOf(result.status), nullptr);
  EXPECT_EQ(ExitOf(result.status)->signal, SIGKILL);
  EXPECT_EQ(result.status.error().message(), "terminado por la señal SIGKILL: context deadline exceeded");
  pid_t grandchild = std::stoi(result.out);
  EXPECT_TRUE(ProcessEnded(grandchild));
}

TEST(RunTest, CancellationKillsTheChild) {
  Context context;
  std::jthread canceller([context] {
    std::this_thread::sleep_for(100ms);
    context.Cancel();
  });
  RunOutput result = base::Run(context, Command{{"sleep", "100"}, {}});
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().Is(ContextCanceled()));
  ASSERT_NE(ExitOf(result.status), nullptr);
  EXPECT_EQ(ExitOf(result.status)->signal, SIGKILL);
}

TEST(RunTest, EndedContextStartsNothing) {
  TempDir dir;
  Context context;
  context.Cancel();
  fs::path marker = dir.path() / "marker";
  RunOutput result = base::Run(context, Command{{"touch", marker.string()}, {}});
  ASSERT_FALSE(result.status);
  EXPECT_TRUE(result.status.error().Is(ContextCanceled()));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(LookPathTest, SearchesAbsolutePathFoldersInOrder) {
  TempDir first;
  TempDir second;
  auto make = [](const fs::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\necho " << path.parent_path().filename().string() << "\n";
    ::chmod(path.c_str(), mode);
  };
  make(first.path() / "plain", 0644);  // not executable: skipped
  make(second.path() / "plain", 0755);
  make(second.path() / "tool", 0755);
  fs::create_directory(first.path() / "tool");  // a folder: skipped
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", ("relative:" + first.path().string() + "::" + second.path().string()).c_str(), 1);
  auto plain = LookPath("plain");
  auto tool = LookPath("tool");
  auto with_slash = LookPath("./anything");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(plain.value(), (second.path() / "plain").string());
  EXPECT_EQ(tool.value(), (second.path() / "tool").string());
  EXPECT_EQ(with_slash.value(), "./anything");
}

TEST(ProcessTest, InputAndOutputPipes) {
  auto started = Process::Start(Command{{"cat"}, {}}, {.input_pipe = true, .output = ChildOutput::Pipe()});
  ASSERT_THAT(started, IsOk());
  Process& child = **started;
  ASSERT_TRUE(child.WriteInput("{\"uno\":1}\n"));
  child.CloseInput();
  EXPECT_FALSE(child.WriteInput("tarde"));
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(child.output_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  EXPECT_EQ(out, "{\"uno\":1}\n");
  EXPECT_TRUE(child.Wait());
  EXPECT_TRUE(child.Wait());  // the same answer again
  EXPECT_FALSE(child.Signal(SIGTERM));
}

TEST(ProcessTest, OutputToACallerFileWithErrorsMerged) {
  TempDir dir;
  fs::path log = dir.path() / "child.log";
  UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  auto started = Process::Start(Sh("echo uno; echo dos >&2"),
                                {.output = ChildOutput::Fd(file.get()), .error = ChildOutput::SameAsOutput()});
  ASSERT_TRUE(started);
  EXPECT_TRUE((*started)->Wait());
  std::ifstream in(log);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "uno\ndos\n");
}

TEST(ProcessTest, SignalFromOneTaskWhileAnotherWaits) {
  auto started = Process::Start(Command{{"sleep", "100"}, {}});
  ASSERT_TRUE(started);
  Process& child = **started;
  Status status;
  std::jthread waiter([&] { status = child.Wait(); });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(child.Signal(SIGTERM));
  waiter.join();
  ASSERT_NE(ExitOf(status), nullptr);
  EXPECT_EQ(ExitOf(status)->signal, SIGTERM);
}

TEST(ProcessTest, WritingToAChildThatLeftIsAnError) {
  auto started = Process::Start(Command{{"true"}, {}}, {.input_pipe = true});
  ASSERT_TRUE(started);
  Process& child = **started;
  ASSERT_TRUE(child.Wait());
  auto written = child.WriteInput(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written);
  ASSERT_NE(written.error().As<Errno>(), nullptr);
  EXPECT_EQ(written.error().As<Errno>()->code, EPIPE);
}

TEST(ProcessTest, DroppedProcessIsKilledAndReaped) {
  pid_t pid;
  {
    auto started = Process::Start(Command{{"sleep", "100"}, {}});
    ASSERT_TRUE(started);
    pid = (*started)->pid();
  }
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

}  // namespace
}  // namespace base
