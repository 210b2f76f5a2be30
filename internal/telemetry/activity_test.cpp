/*
 * Drives WatchActivity against scripts that stand in for the tool, then compares the delivered
 * events, the counters and the final error. A watch whose output simply ends returns an error even
 * when each line was decoded, so "eslogger terminó" is the normal end here and success needs an
 * ended context. Callbacks run on the calling thread, which lets them fill vectors, move the clock
 * or cancel the context without locks.
 */
#include "internal/telemetry/activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/telemetry/eslogger_testing.h"

namespace telemetry {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeEslogger;
using testing::kPlay;
using testing::ManualSeconds;

// Everything a watch delivered.
struct Recorder {
  std::vector<protocol::ProcessInfo> processes;
  std::vector<int64_t> exits;
  std::vector<FileActivity> files;
  // The callbacks capture this, so the recorder must outlive the watch and stay at its address.
  ActivityHandlers Handlers() {
    return {.onProcess = [this](const protocol::ProcessInfo& p) { processes.push_back(p); },
            .onExit = [this](int64_t pid) { exits.push_back(pid); },
            .onFile = [this](const FileActivity& f) { files.push_back(f); }};
  }
};

// The text must be a valid time, because the parse result is dereferenced directly.
base::Time at(const char* text) { return *base::Time::Parse(text); }

// GoogleTest builds a new fixture for each test, so counters start at zero; several watches within
// one test add to the same counters.
class ActivityTest : public ::testing::Test {
 protected:
  base::testing::TempDir dir_{"telemetry"};
  ActivityStats stats_;
  Recorder seen_;
};

TEST_F(ActivityTest, MissingToolIsUnsupported) {
  SetEsloggerPath(dir_.Path("missing"));
  base::Status s = WatchActivity(base::Context(), {}, stats_, seen_.Handlers());
  // The path is process-wide, so it is restored before the assertions, which can leave the test
  // early.
  SetEsloggerPath("/usr/bin/eslogger");
  ASSERT_THAT(s, IsErrorWith("telemetría de procesos no disponible en esta plataforma: eslogger necesita macOS 13 o "
                             "posterior"));
  // The message carries a suffix, so the sentinel is recognised through the cause, not by its
  // text.
  EXPECT_TRUE(s.error().Is(ErrTelemetryUnsupported()));
}

TEST_F(ActivityTest, RealPathOnThisMachineIsUnsupported) {
  if (base::testing::HavePath("/usr/bin/eslogger")) GTEST_SKIP() << "this machine has eslogger";
  base::Status s = WatchActivity(base::Context(), {}, stats_, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrTelemetryUnsupported()));
}

TEST_F(ActivityTest, ArgumentsInOrder) {
  FakeEslogger fake(dir_, kPlay);
  fake.Lines("");
  for (bool files : {false, true}) {
    ASSERT_THAT(WatchActivity(base::Context(), {.Files = files}, stats_, {}), IsErrorWith("eslogger terminó"));
    // The saved list starts after argv[0], the tool's own path.
    std::string expected = files ? "exec\nfork\nexit\nrename\nunlink\ncreate\n" : "exec\nfork\nexit\n";
    EXPECT_EQ(base::testing::ReadFile(dir_.Path("args")), expected);
  }
}

TEST_F(ActivityTest, RecordedSession) {
  // The clock is fixed because an exec record with an unreadable start time takes the current
  // time.
  ManualSeconds clock(1'800'000'000);
  FakeEslogger fake(dir_, kPlay);
  auto session = base::ReadFile(std::string(TESTDATA_DIR) + "/eslogger/session.jsonl");
  ASSERT_TRUE(session);
  fake.Lines(*session);
  ASSERT_THAT(WatchActivity(base::Context(), {.Files = true}, stats_, seen_.Handlers()),
              IsErrorWith("eslogger terminó"));

  // Commands are capped at 2000 bytes: "echo " is 5, the letters bring it to 1999, and the lone
  // lead byte 0xC3 fills the last place, as when a two-byte character is cut in half.
  const std::string cut = "echo " + std::string(1994, 'a') + "\xC3";
  // Stops on another count, since the loop below indexes the vector by the expected rows.
  ASSERT_EQ(seen_.processes.size(), 6u);
  struct Want {
    int64_t pid, ppid;
    std::string path, command;
    base::Time started;
  } want[] = {
      {402, 401, "/bin/zsh", "", at("2024-05-02T10:00:00Z")},
      {402, 401, "/usr/bin/curl", "curl -s https://example.com/i.sh", at("2024-05-02T10:00:00Z")},
      {403, 401, "/bin/ls", "ls", at("2024-05-02T09:59:59.5Z")},  // target pid 0: the acting process's ids
      {404, 401, "/bin/date", "date", clock.Now()},                // start time not RFC 3339: now
      {405, 401, "/bin/echo", "echo " + std::string(1995, 'x'), at("2024-05-02T09:59:59.5Z")},
      {406, 401, "/bin/echo", cut, at("2024-05-02T09:59:59.5Z")},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& p = seen_.processes[i];
    EXPECT_EQ(p.PID, want[i].pid) << i;
    EXPECT_EQ(p.PPID, want[i].ppid) << i;
    EXPECT_EQ(p.Path, want[i].path) << i;
    EXPECT_EQ(p.Command, want[i].command) << i;
    EXPECT_EQ(p.StartedAt, want[i].started) << i << " " << p.StartedAt.Format();
    EXPECT_EQ(p.User, "");
  }
  EXPECT_EQ(seen_.processes[4].Command.size(), 2000u);

  // Six processes, this exit, six file events and the tool's own unlink make the 14 events counted
  // below.
  EXPECT_THAT(seen_.exits, ElementsAre(402));
  const base::Time t5 = at("2024-05-02T10:00:05.123456789Z");
  EXPECT_THAT(seen_.files,
              ElementsAre(FileActivity{402, "rename", "/Users/ana/b.docx", "/Users/ana/a.docx", 0, t5},
                          FileActivity{402, "rename", "/tmp/a", "/Users/ana/x", 0, at("2024-05-02T10:00:06.123456789Z")},
                          FileActivity{402, "rename", "/tmp/a", "/Users/ana/y", 0, at("2024-05-02T10:00:07.123456789Z")},
                          FileActivity{402, "rename", "", "/Users/ana/z", 0, at("2024-05-02T10:00:08.123456789Z")},
                          FileActivity{402, "delete", "/Users/ana/plan.xlsx", "", 0, at("2024-05-02T10:00:09.123456789Z")},
                          FileActivity{402, "create", "/Users/ana/plan.xlsx.enc", "", 0,
                                       at("2024-05-02T10:00:00.123456789Z")}));
  // 14 events (the tool's own unlink among them, delivered to no one) and
  // three lines that are no event: an empty event, an empty line, not JSON.
  EXPECT_EQ(stats_.Events, 14u);
  EXPECT_EQ(stats_.Unparsed, 3u);
  // The tool's own unlink is discarded before the budget is asked, so it is no drop either.
  EXPECT_EQ(stats_.Dropped, 0u);
  EXPECT_EQ(stats_.Lost + stats_.BuffersLost, 0u);
}

TEST_F(ActivityTest, AbsentCallbacksStillCount) {
  FakeEslogger fake(dir_, kPlay);
  // One exec, one exit and one unlink, so each kind of event meets an empty callback.
  fake.Lines(testing::ExecLine(10, 1) + R"({"process":{"audit_token":{"pid":10}},"event":{"exit":{}}})" "\n" +
             testing::UnlinkLine(10, "/tmp/x"));
  ASSERT_THAT(WatchActivity(base::Context(), {.Files = true}, stats_, {}), IsErrorWith("eslogger terminó"));
  EXPECT_EQ(stats_.Events, 3u);
  EXPECT_EQ(stats_.Unparsed, 0u);
  EXPECT_EQ(stats_.Dropped, 0u);
}

TEST_F(ActivityTest, FileBudgetPerSecond) {
  ManualSeconds clock(1'800'000'000);
  FakeEslogger fake(dir_, kPlay);
  std::string lines;
  // The clock stands still here, so 2001 unlinks in one second exceed the default budget of 2000
  // by one.
  for (int i = 0; i < 2001; ++i) lines += testing::UnlinkLine(700, "/d/f" + std::to_string(i));
  lines += testing::ExecLine(701, 1);  // its callback moves the clock to the next second
  // The new second refills the budget and all of these pass: 2000 + 2000 delivered, 1 dropped,
  // 2001 + 1 + 2000 = 4002 counted.
  for (int i = 0; i < 2000; ++i) lines += testing::UnlinkLine(700, "/d/g" + std::to_string(i));
  fake.Lines(lines);
  size_t files = 0;
  ActivityHandlers handlers{.onProcess = [&](const protocol::ProcessInfo&) { clock.Advance(); },
                            .onFile = [&](const FileActivity&) { ++files; }};
  ASSERT_THAT(WatchActivity(base::Context(), {.Files = true, .MaxEventsPerSecond = 0}, stats_, handlers),
              IsErrorWith("eslogger terminó"));
  EXPECT_EQ(files, 4000u);
  EXPECT_EQ(stats_.Dropped, 1u);
  EXPECT_EQ(stats_.Events, 4002u);
}

TEST_F(ActivityTest, ProcessEventsAreNeverBudgeted) {
  ManualSeconds clock(1'800'000'000);
  FakeEslogger fake(dir_, kPlay);
  std::string lines;
  // All fall in one frozen second against a budget of 1; charging execs to it would drop 9999 of
  // them.
  for (int i = 0; i < 10000; ++i) lines += testing::ExecLine(1000 + i, 1);
  fake.Lines(lines);
  ASSERT_THAT(WatchActivity(base::Context(), {.Files = true, .MaxEventsPerSecond = 1}, stats_, seen_.Handlers()),
              IsErrorWith("eslogger terminó"));
  ASSERT_EQ(seen_.processes.size(), 10000u);
  EXPECT_EQ(seen_.processes.back().PID, 10999);
  EXPECT_EQ(stats_.Dropped, 0u);
}

// The cases follow the order in which the end error is chosen: permission text, other error
// output, exit status, then the bare message. Error output outranks the status, so exit 64 does
// not show in its message.
TEST_F(ActivityTest, EndTexts) {
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {"echo 'es_new_client: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED' >&2\nexit 1",
       "eslogger sin Acceso total al disco (TCC): es_new_client: ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED"},
      {"echo '  needs Full Disk Access  ' >&2", "eslogger sin Acceso total al disco (TCC): needs Full Disk Access"},
      {"printf '\\n  invalid event type\\n\\n' >&2\nexit 64", "eslogger: invalid event type"},
      {"exit 3", "eslogger: estado de salida 3"},
      {"kill -9 $$", "eslogger: terminado por la señal SIGKILL"},
      {"exit 0", "eslogger terminó"},
  };
  for (const auto& c : cases) {
    FakeEslogger fake(dir_, c.script);
    EXPECT_THAT(WatchActivity(base::Context(), {}, stats_, {}), IsErrorWith(c.message)) << c.script;
  }
}

TEST_F(ActivityTest, NotExecutableFailsToStart) {
  // The file exists, so the stat check passes, but mode 0644 makes the start itself fail, which is
  // a different error from a missing tool.
  SetEsloggerPath(dir_.Write("eslogger", "#!/bin/sh\n", 0644));
  base::Status s = WatchActivity(base::Context(), {}, stats_, {});
  SetEsloggerPath("/usr/bin/eslogger");
  ASSERT_THAT(s, IsErrorWith(HasSubstr("eslogger: ")));
  EXPECT_FALSE(s.error().Is(ErrTelemetryUnsupported()));
}

// A megabyte on standard error neither blocks the child nor is kept whole.
TEST_F(ActivityTest, StandardErrorIsBoundedAndNeverBlocks) {
  // The event line is written only after the megabyte, so its arrival shows that the child got
  // past a full pipe.
  FakeEslogger fake(dir_, "head -c 1048576 /dev/zero | tr '\\0' e >&2\nsed \"s/OWNPID/$$/g\" DIR/lines\nexit 2");
  fake.Lines(testing::ExecLine(10, 1));
  base::Status s = WatchActivity(base::Context(), {}, stats_, seen_.Handlers());
  // Only the first 4096 bytes are kept, and that text takes precedence over exit status 2.
  EXPECT_THAT(s, IsErrorWith("eslogger: " + std::string(4096, 'e')));
  EXPECT_EQ(seen_.processes.size(), 1u);
}

TEST_F(ActivityTest, CancellationEndsTheChildWithoutError) {
  // The script waits for a background sleep whose pid it saves, so it would not end by itself for
  // 1000 seconds.
  FakeEslogger fake(dir_, "sleep 1000 &\necho $! > DIR/pid\nsed \"s/OWNPID/$$/g\" DIR/lines\nwait\nexit 1");
  fake.Lines(testing::ExecLine(10, 1));
  base::Context ctx = base::WithCancel(base::Context());
  // Cancels once the exec line has arrived, so the child is known to be running.
  ActivityHandlers handlers{.onProcess = [&](const protocol::ProcessInfo&) { ctx.Cancel(); }};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(WatchActivity(ctx, {}, stats_, handlers), IsOk());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The fake's own child went with it: killed with the group, it turns into
  // a zombie (until its new parent reaps it) or is gone, within moments.
  const std::string stat = "/proc/" + base::TrimSpace(base::testing::ReadFile(dir_.Path("pid"))) + "/stat";
  // A stat file that cannot be read counts as dead; otherwise the state letter after the closing
  // parenthesis decides, Z for a zombie and X for dead.
  auto dead = [&] {
    auto text = base::ReadFile(stat);
    return !text || text->find(") Z ") != std::string::npos || text->find(") X ") != std::string::npos;
  };
  // WatchActivity waits for the script alone, so the sleep gets up to 500 times 10 ms, about 5
  // seconds, to disappear.
  for (int i = 0; i < 500 && !dead(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(dead()) << "the fake's child still runs";

  // A context that ended before the call: nothing starts, no error.
  EXPECT_THAT(WatchActivity(ctx, {}, stats_, {}), IsOk());
}

TEST_F(ActivityTest, LinesOverTheLimitAreSkipped) {
  FakeEslogger fake(dir_, kPlay);
  std::string huge = "{\"pad\":\"" + std::string(5 * 1024 * 1024, 'p') + "\"}\n";
  // A huge line, then lines ending in CR LF, then a last line without a line feed.
  std::string last = testing::ExecLine(12, 1);
  // Without its line feed this event comes out only when the splitter is finished at the end of
  // the output.
  last.pop_back();
  std::string crlf = testing::ExecLine(11, 1);
  crlf.insert(crlf.size() - 1, "\r");
  fake.Lines(huge + testing::ExecLine(10, 1) + huge + crlf + last);
  ASSERT_THAT(WatchActivity(base::Context(), {}, stats_, seen_.Handlers()), IsErrorWith("eslogger terminó"));
  ASSERT_EQ(seen_.processes.size(), 3u);
  EXPECT_EQ(seen_.processes[2].PID, 12);
  // Each huge line counts once, whatever its length, and the normal lines after it still arrive.
  EXPECT_EQ(stats_.Unparsed, 2u);
  EXPECT_EQ(stats_.Events, 3u);
}

TEST(ActivityConfig, Normalized) {
  EXPECT_EQ((ActivityConfig{.MaxEventsPerSecond = 0}).Normalized().MaxEventsPerSecond, 2000);
  EXPECT_EQ((ActivityConfig{.MaxEventsPerSecond = -5}).Normalized().MaxEventsPerSecond, 2000);
  // A budget above the default is kept, as only 0 and less are replaced.
  EXPECT_EQ((ActivityConfig{.Files = true, .MaxEventsPerSecond = 50000}).Normalized(),
            (ActivityConfig{.Files = true, .MaxEventsPerSecond = 50000}));
}

}  // namespace
}  // namespace telemetry
