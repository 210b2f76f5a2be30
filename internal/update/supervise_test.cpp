/*
 * Runs Store::Supervise against a store in a temporary folder and judges it by what it leaves
 * behind: the returned status, the log lines, the recorded failures, the installed record and the
 * number of starts. install puts a script in place as a release, Supervise starts it as a real
 * child process, and the script's exit code steers the next pass. Because Supervise loops, each
 * scenario needs an ending: exit code 76, work that returns, a context that ends, or a kill. The
 * window arithmetic of stopList is checked on its own, with made-up times.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/update/stop_list.h"
#include "internal/update/store.h"
#include "internal/update/update_testing.h"

namespace update {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::install;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The version Supervise is told it is running: 0.5.0 and 0.6.0 compare as newer and start as
// children, while an installed 0.4.7 compares as equal and is discarded.
constexpr const char* kRunning = "0.4.7";

// Supervises releases that are small sh scripts, with intervals short enough
// for a test; processes and signals are real.
class SuperviseTest : public testing::storeTest {
 protected:
  // The base SetUp must come first: it replaces store_ as a whole, so timings or a log function
  // set earlier would be lost.
  void SetUp() override {
    storeTest::SetUp();
    store_.Timing.tick = 20ms;
    store_.Timing.trial = {.standard = 1500ms, .min = 1500ms, .max = 3s};
    store_.Timing.pause = 100ms;
    store_.Timing.grace = 500ms;
    store_.Log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logged_.emplace_back(line);
    };
  }

  // A release script: marks each start in "starts" (one line per start),
  // then runs body.
  std::string script(const std::string& body) const {
    // The start is recorded before the body runs, so a body that exits at once is still counted,
    // and a body can read its own run number from the file.
    return "#!/bin/sh\necho start >> " + dir_.Path("starts") + "\n" + body + "\n";
  }
  int starts() const {
    // No file means that no release has started yet, which counts as zero.
    auto text = base::ReadFile(dir_.Path("starts"));
    return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mu_);
    return logged_;
  }
  std::vector<Failure> failures() const {
    // The result of read is dropped, so a store without recorded failures gives an empty list.
    std::vector<Failure> list;
    (void)read(store_.failedPath(), list);
    return list;
  }
  // Work that counts its calls and returns result.
  Work work(base::Status result = {}) {
    // The status is captured by copy, because the returned function outlives this call; the
    // counter is reached through this and adds up over several Supervise calls in one test.
    return [this, result](const base::Context&) {
      ++worked_;
      return result;
    };
  }
  // Waits (bounded) until path exists.
  static bool awaitFile(const std::string& path) {
    // At most 500 sleeps of 10 ms, about 5 seconds; the file is looked up once more afterwards, so
    // the result reflects the final state.
    for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
  }

  std::mutex mu_;
  std::vector<std::string> logged_;
  int worked_ = 0;
};

TEST(StopListTest, WindowBoundary) {
  stopList stops(10min);
  const base::SteadyTime t0{};
  EXPECT_EQ(stops.Add(t0), 1u);
  EXPECT_EQ(stops.Add(t0 + 5min), 2u);
  EXPECT_EQ(stops.Add(t0 + 10min), 3u);  // exactly one window after the first: still counted
  stops.Clear();
  // Clear drops the earlier times, so the count starts again at one.
  EXPECT_EQ(stops.Add(t0), 1u);
  EXPECT_EQ(stops.Add(t0 + 10min + 1ns), 1u);  // a moment later: the first is forgotten
}

// With no installed record, each call goes straight to the work and returns its status as it is;
// an error other than ErrNewVersion ends the loop instead of starting another pass.
TEST_F(SuperviseTest, WithoutReleaseTheWorkRunsInProcess) {
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsOk());
  EXPECT_EQ(worked_, 1);
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work(base::Fail("falló"))), IsErrorWith("falló"));
  EXPECT_EQ(worked_, 2);
}

TEST_F(SuperviseTest, ErrNewVersionLooksAgain) {
  // The work stages a newer release and reports ErrNewVersion, wrapped; the
  // next pass runs that release, which the console refuses.
  Work stageThenStop = [&](const base::Context&) -> base::Status {
    ++worked_;
    install(store_, "0.5.0", script("exit 76"), true);
    // Supervise tests the error with Is, so ErrNewVersion has to be found through the wrapping. If
    // it were not, this error itself would be returned and the script would never start.
    return base::Fail(base::Error::Wrap("ciclo", ErrNewVersion()));
  };
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, stageThenStop),
              IsErrorWith("la consola rechazó al agente"));
  EXPECT_EQ(worked_, 1);
  EXPECT_EQ(starts(), 1);
  EXPECT_TRUE(failures().empty());
  slot still;
  ASSERT_THAT(read(store_.slotPath(), still), ::testing::Optional(true));
  EXPECT_TRUE(still.Trial);  // 76 rolls nothing back
  EXPECT_THAT(logged(), ElementsAre("iniciando la versión 0.5.0"));
}

// An equal version takes the branch that rolls back with an empty version and then runs the work
// in the same pass. The empty version is why no failure is recorded and why the expected log line
// has nothing between "de" and the colon. The 0.3.0 folder, which no record names, has to go as
// well.
TEST_F(SuperviseTest, AReleaseNotNewerIsDiscarded) {
  install(store_, "0.4.7", script("exit 0"), false);
  fs::create_directories(store_.Dir + "/0.3.0");
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsOk());
  EXPECT_EQ(worked_, 1);
  EXPECT_EQ(starts(), 0);
  EXPECT_FALSE(fs::exists(store_.slotPath()));
  EXPECT_FALSE(fs::exists(store_.Dir + "/0.4.7"));
  EXPECT_FALSE(fs::exists(store_.Dir + "/0.3.0"));
  EXPECT_TRUE(failures().empty());
  EXPECT_THAT(logged(), ElementsAre("reversión de : el paquete instalado es igual o más nuevo"));
}

TEST_F(SuperviseTest, AFailedTrialRollsBackToThePreviousRelease) {
  // 0.5.0 was committed; 0.6.0 fails its trial; 0.5.0 runs again and is
  // refused by the console, which ends the test.
  protocol::Envelope committed = install(store_, "0.5.0", script("exit 76"), false);
  // The notice of 0.5.0 is stored as the previous release, which gives the rollback something to
  // return to. The script writes to both output streams, and both texts must show up in the
  // failure reason.
  install(store_, "0.6.0", script("echo one; echo 'boom happened' >&2; exit 2"), true, committed);
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsErrorWith("la consola rechazó al agente"));
  // One start for each release: a failed trial is not retried.
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(worked_, 0);
  EXPECT_THAT(failures(), ElementsAre(Failure{"0.6.0", "terminó con código 2. one\nboom happened", false}));
  EXPECT_FALSE(fs::exists(store_.Dir + "/0.6.0"));
  EXPECT_THAT(logged(),
              ElementsAre("iniciando la versión 0.6.0", "reversión de 0.6.0: terminó con código 2. one\nboom happened",
                          "iniciando la versión 0.5.0"));
}

// These releases have no previous one, so after the rollback the next pass finds nothing installed
// and runs the work, which returns success and ends the case. The last body uses exec so that the
// sleep takes over the shell's process instead of being a child of it.
TEST_F(SuperviseTest, TrialEndings) {
  struct Case {
    std::string name;
    std::string body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"clean exit, empty log", "exit 0", "terminó con código 0."},
      {"killed by a signal", "echo dying; kill -9 $$", "terminó con código -1. dying"},
      {"never commits", "exec sleep 30", "no se reportó a la consola durante la prueba"},
  };
  for (const Case& c : cases) {
    // Clears the failure left by the case before, so that the list holds just this case's entry.
    fs::remove(store_.failedPath());
    install(store_, "0.5.0", script(c.body), true);
    EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsOk()) << c.name;
    EXPECT_THAT(failures(), ElementsAre(Failure{"0.5.0", c.reason, false})) << c.name;
    EXPECT_FALSE(fs::exists(store_.slotPath())) << c.name;
  }
  // The counter is not reset between cases: three cases, one call of the work in each.
  EXPECT_EQ(worked_, 3);
}

// The release is not on trial, so its first two stops are each logged and followed by a pause. The
// third stop reaches the limit of 3 within the window and rolls back without a pause, hence three
// starts but a minimum of two pauses, 200 ms. With no previous release, the work then runs once.
TEST_F(SuperviseTest, ACommittedReleaseThatKeepsStoppingIsRolledBack) {
  install(store_, "0.5.0", script("echo fallo; exit 3"), false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * store_.Timing.pause);
  EXPECT_EQ(starts(), 3);
  EXPECT_EQ(worked_, 1);
  const std::string reason = "terminó con código 3. fallo";
  EXPECT_THAT(failures(), ElementsAre(Failure{"0.5.0", "3 caídas en 10m0s: " + reason, false}));
  EXPECT_THAT(logged(), ElementsAre("iniciando la versión 0.5.0", "la versión 0.5.0 se detuvo: " + reason,
                                    "iniciando la versión 0.5.0", "la versión 0.5.0 se detuvo: " + reason,
                                    "iniciando la versión 0.5.0", "reversión de 0.5.0: 3 caídas en 10m0s: " + reason));
}

TEST_F(SuperviseTest, TwoStopsRestartAndStatus75IsNotAStop) {
  // Runs: stop, 75 (staged something: looked at again at once, not counted),
  // stop, then refused by the console. Two counted stops: no rollback.
  const std::string count = "n=$(wc -l < " + dir_.Path("starts") + ")\n";
  // Runs 1 and 3 exit with 1, run 2 with 75 and run 4 with 76. If 75 were counted, run 3 would be
  // the third stop and would cause a rollback before run 4.
  install(store_, "0.5.0", script(count + "[ $n = 2 ] && exit 75\n[ $n = 4 ] && exit 76\nexit 1"), false);
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsErrorWith("la consola rechazó al agente"));
  EXPECT_EQ(starts(), 4);
  EXPECT_TRUE(failures().empty());
  std::vector<std::string> lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "la versión 0.5.0 se detuvo: terminó con código 1."), 2);
}

TEST_F(SuperviseTest, ACommittedReleaseIsCheckedAgainAfterTheRecheckInterval) {
  // Both intervals are far shorter than the 500 ms the tampering thread waits, so the change falls
  // after the trial time and is left to the recheck to find.
  store_.Timing.trial = {.standard = 200ms, .min = 200ms, .max = 200ms};
  store_.Timing.recheck = 200ms;
  install(store_, "0.5.0", script("touch " + dir_.Path("up") + "\nexec sleep 30"), false);
  std::jthread tamper([&] {
    if (!awaitFile(dir_.Path("up"))) return;
    std::this_thread::sleep_for(500ms);  // past the trial: committed, so it keeps running
    // Appending changes the binary but not its notice. The shell has already been replaced by
    // sleep, so the running process is not affected by the new line. Its end is logged as one
    // ordinary stop, and the next pass fails verification and rolls back without a second start.
    std::ofstream(store_.binary("0.5.0"), std::ios::app) << "# changed\n";
  });
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsOk());
  EXPECT_EQ(starts(), 1);
  EXPECT_THAT(failures(),
              ElementsAre(Failure{"0.5.0", "no pasó la verificación: el binario de la versión fue modificado", false}));
  EXPECT_THAT(logged(),
              ::testing::Contains("la versión 0.5.0 se detuvo: no se reportó a la consola durante la prueba"));
}

TEST_F(SuperviseTest, CancellationEndsAChildThatIgnoresSIGTERM) {
  // A trial of 30 seconds cannot run out first, so the cancellation is what ends the child.
  store_.Timing.trial = {.standard = 30s, .min = 30s, .max = 30s};
  install(store_, "0.5.0",
          script("trap '' TERM\necho $$ > " + dir_.Path("pid") + "\nwhile :; do sleep 0.05; done"), true);
  base::Context context;
  std::jthread canceller([&] {
    // The script writes its pid after setting the trap, so once the file exists SIGTERM is already
    // being ignored. Cancel is called even if the file never appears, which keeps the test from
    // hanging.
    if (awaitFile(dir_.Path("pid"))) std::this_thread::sleep_for(100ms);
    context.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(store_.Supervise(context, kRunning, {}, work()), IsErrorWith("context canceled"));
  // A child that ignores SIGTERM lasts through the whole grace period, so an earlier return would
  // mean it was not given that time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, store_.Timing.grace);
  const pid_t pid = std::stoi(base::ReadFile(dir_.Path("pid")).value());
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(worked_, 0);
}

TEST_F(SuperviseTest, TheChildSeesOneMarkerItsArgumentsAndAPipe) {
  const char* inherited = std::getenv("VANTOR_AGENT_CHILD");
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The
  // marker is then set to an empty value, to show that the child gets one entry with the new value
  // and not a second entry beside the inherited one.
  const std::optional<std::string> saved = inherited ? std::optional<std::string>(inherited) : std::nullopt;
  ::setenv("VANTOR_AGENT_CHILD", "", 1);
  install(store_, "0.5.0",
          script("env > " + dir_.Path("env") + "\nprintf '%s|' \"$@\" > " + dir_.Path("args") +
                 "\nls -l /proc/$$/fd/0 > " + dir_.Path("stdin") + "\nexit 76"),
          true);
  auto result = store_.Supervise(base::Context(), kRunning, {"run", "--state", "a b"}, work());
  // Restored before the checks, since a failing ASSERT leaves the test at once.
  if (saved)
    ::setenv("VANTOR_AGENT_CHILD", saved->c_str(), 1);
  else
    ::unsetenv("VANTOR_AGENT_CHILD");
  EXPECT_THAT(result, IsErrorWith("la consola rechazó al agente"));

  std::vector<std::string> markers;
  const std::string environment = base::ReadFile(dir_.Path("env")).value();
  for (std::string_view line : base::Split(environment, '\n')) {
    if (line.starts_with("VANTOR_AGENT_CHILD=")) markers.emplace_back(line);
  }
  EXPECT_THAT(markers, ElementsAre("VANTOR_AGENT_CHILD=1"));
  // printf repeats its format for each argument, so the bars show where arguments end: "a b"
  // arrived as one.
  EXPECT_EQ(base::ReadFile(dir_.Path("args")).value(), "run|--state|a b|");
  EXPECT_THAT(base::ReadFile(dir_.Path("stdin")).value(), HasSubstr("pipe:"));
  struct stat info {};
  ASSERT_EQ(::stat((store_.Dir + "/child.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The failed 0.6.0 writes "first" and the restored 0.5.0 writes "second"; the exact comparison
// fails if the log is appended to across runs.
TEST_F(SuperviseTest, ChildLogHoldsOnlyTheCurrentRun) {
  protocol::Envelope committed = install(store_, "0.5.0", script("echo second; exit 76"), false);
  install(store_, "0.6.0", script("echo first; exit 9"), true, committed);
  EXPECT_THAT(store_.Supervise(base::Context(), kRunning, {}, work()), IsErrorWith("la consola rechazó al agente"));
  EXPECT_EQ(base::ReadFile(store_.Dir + "/child.log").value(), "second\n");
}

TEST_F(SuperviseTest, AnUnwritableFolderDoesNotSpin) {
  // A supervisor without the right to change the folder finds a broken
  // record that it can neither rewrite nor remove; it pauses between passes.
  VANTOR_REQUIRE_ROOT();
  // Other users may enter and read the folders but not write to them, which is what the child
  // meets after giving up root.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(store_.Dir.c_str(), 0755), 0);
  ASSERT_TRUE(base::WriteFileAtomic(store_.slotPath(), "{broken", 0644));
  const pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  // The child leaves through _exit on each path, so it never runs the test's teardown or removes
  // the folder that the parent still uses.
  if (supervisor == 0) {
    // The group is changed first, because after setuid the process no longer has the right to
    // change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(200);
    int lines = 0;
    store_.Log = [&](std::string_view) { ++lines; };
    base::Context context = base::WithTimeout(base::Context(), store_.Timing.pause * 5);
    // The exit status carries the result: 201 if the work was reached, 202 for an unexpected
    // ending, otherwise the number of log lines, capped at 150 to stay clear of those codes.
    base::Status result =
        store_.Supervise(context, kRunning, {}, [](const base::Context&) -> base::Status { ::_exit(201); });
    ::_exit(!result && result.error().Is(base::ContextDeadlineExceeded()) ? std::min(lines, 150) : 202);
  }
  const std::optional<int> status = base::testing::AwaitChild(
      supervisor, std::chrono::duration_cast<std::chrono::milliseconds>(store_.Timing.pause * 5 + 30s));
  ASSERT_TRUE(status.has_value()) << "the supervisor did not stop at its deadline";
  ASSERT_TRUE(WIFEXITED(*status));
  // About five pauses of 100 ms fit into the 500 ms deadline; the bounds leave room for slow or
  // uneven timing.
  EXPECT_GE(WEXITSTATUS(*status), 2);  // one rollback per pause, not one per pass
  EXPECT_LE(WEXITSTATUS(*status), 7);
  EXPECT_TRUE(fs::exists(store_.slotPath()));
}

// The supervisor disappears: its child reads the end of its input and stops.
TEST_F(SuperviseTest, TheChildStopsWhenTheSupervisorDisappears) {
  // cat blocks until its input ends, so the "eof" file appears only after the supervisor's end of
  // the pipe is closed.
  install(store_, "0.5.0",
          script("touch " + dir_.Path("up") + "\ncat > /dev/null\ntouch " + dir_.Path("eof") + "\nexit 0"), true);
  store_.Timing.trial = {.standard = 30s, .min = 30s, .max = 30s};
  // The supervisor gets a process of its own so that it can be killed with SIGKILL, which leaves
  // it no chance to stop the child itself.
  const pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    (void)store_.Supervise(base::Context(), kRunning, {}, work());
    ::_exit(0);
  }
  ASSERT_TRUE(awaitFile(dir_.Path("up")));
  EXPECT_FALSE(fs::exists(dir_.Path("eof")));
  ::kill(supervisor, SIGKILL);
  ::waitpid(supervisor, nullptr, 0);
  EXPECT_TRUE(awaitFile(dir_.Path("eof")));
}

}  // namespace
}  // namespace update
