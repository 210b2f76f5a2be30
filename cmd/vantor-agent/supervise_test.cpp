// The service under its version supervisor, with the test-only links that
// trust the release key of testdata/release-test-key.pem.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_testing.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/protocol/records.h"
#include "internal/protocol/signed.h"
#include "internal/testconsole/console.h"
#include "internal/update/manifest.h"

namespace {

using clitest::ExitCode;
using clitest::Started;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A release notice for the newer test link, signed with the test key.
protocol::Envelope Notice(const base::testing::TempDir& dir, const std::string& url, const std::string& body,
                          int trialSeconds) {
  // SHA256 and Size are computed from body, and EnrolWithRelease serves those same bytes at url.
  // Both must come from one reading of the file, or the manifest would not describe the download.
  update::Manifest m{.Kind = "release",
                     .Version = "0.4.8",
                     .Platform = std::string(update::kPlatform),
                     .Arch = std::string(update::kArch),
                     .SHA256 = base::Sha256Hex(body),
                     .Size = static_cast<int64_t>(body.size()),
                     .URL = url,
                     .TrialSeconds = trialSeconds};
  protocol::Envelope envelope{.Payload = base::Base64RawUrlEncode(base::json::Marshal(m))};
  // The signature covers the context prefix followed by the encoded payload, not the JSON itself,
  // so the payload must not change after this line. The message goes through a file because
  // openssl reads it with -in; -rawin makes it sign the message itself rather than a digest made
  // beforehand.
  const std::string message = dir.Write("message", std::string(protocol::kReleaseContext) + envelope.Payload);
  auto signature =
      base::testing::RunTool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", RELEASE_TEST_KEY, "-in", message});
  EXPECT_TRUE(signature.status.has_value()) << signature.err;
  envelope.Signature = base::Base64RawUrlEncode(signature.out);
  return envelope;
}

// Enrols the agent of state with console, whose next check-in answer offers
// the newer test link as a release.
void EnrolWithRelease(testconsole::Console& console, const base::testing::TempDir& dir, const std::string& state,
                      int64_t pollSeconds, int trialSeconds) {
  // A failed ASSERT leaves only this function, so the callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test too.
  ASSERT_EQ(ExitCode(clitest::Agent({"enroll", "--state", state, "--server", console.URL(), "--token", "t"})), 0);
  const std::string next = base::testing::ReadFile(AGENT_NEXT_PATH);
  console.Stand("/releases/next", testconsole::Answer{.body = next, .content_type = "application/octet-stream"});
  protocol::CheckinReply reply;
  reply.PollSeconds = pollSeconds;
  reply.Update = Notice(dir, console.URL() + "/releases/next", next, trialSeconds);
  console.QueueCheckin(reply);
}

// The cmdline and environ files hold NUL-terminated pieces, which Split takes apart; stat is plain
// text.
std::string ReadProc(pid_t pid, const char* what) {
  return base::testing::ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

// The children of pid.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes; entries such as self or meminfo are passed
    // over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = base::testing::ReadFile(e.path() / "stat");
    // The program name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are read after the last one: "12 (a) b) S 7" gives state S and parent 7.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Cuts text at its NUL bytes, each of which ends a piece: "run\0--state\0" gives two pieces and
// empty text gives none. Anything after the last NUL is dropped.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  return parts;
}

// Counts the recorded check-in requests by their literal JSON text, so it relies on a body without
// spaces around the colon. The closing quote keeps 0.4.80 from counting as 0.4.8.
size_t CheckinsOf(const testconsole::Console& console, const std::string& version) {
  size_t n = 0;
  for (const auto& r : console.Requests("/v1/fleet/checkin"))
    if (r.body.find("\"agentVersion\":\"" + version + "\"") != std::string::npos) ++n;
  return n;
}

// Follows the whole path of a good release: the service takes the notice, the new version runs as
// its child with the same arguments, commits itself, and both end on one SIGTERM. Each stage is
// waited for by its visible effect, a check-in or a file, because the steps happen in other
// processes.
TEST(Supervise, StartsTheStagedReleaseAsAChildThatCommits) {
  VANTOR_REQUIRE_TOOL("openssl");
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  ASSERT_NO_FATAL_FAILURE(EnrolWithRelease(console, dir, state, 30, 0));

  Started service(dir, {AGENT_TESTKEY_PATH, "run", "--state", state}, {}, false, false);
  const pid_t pid = service.process().pid();
  // A check-in by 0.4.8 shows that the new release is already running, so its process can be
  // looked up right after.
  ASSERT_TRUE(base::testing::Eventually([&] { return CheckinsOf(console, "0.4.8") > 0; }, 30s)) << service.Log();
  auto children = Children(pid);
  ASSERT_EQ(children.size(), 1u) << service.Log();
  const pid_t child = children[0];
  const auto argv = Split(ReadProc(child, "cmdline"));
  // The program path, "run", "--state" and the state path: the child gets the service's own
  // arguments and nothing more.
  ASSERT_EQ(argv.size(), 4u);
  EXPECT_EQ(argv[1], "run");
  EXPECT_EQ(argv[2], "--state");
  EXPECT_EQ(argv[3], state);
  // The marks are counted, not just looked for, so that a variable passed twice fails the test as
  // well.
  size_t marks = 0;
  for (const auto& v : Split(ReadProc(child, "environ"))) {
    if (v.starts_with("VANTOR_AGENT_CHILD=")) {
      ++marks;
      EXPECT_EQ(v, "VANTOR_AGENT_CHILD=1");
    }
  }
  EXPECT_EQ(marks, 1u);
  // The child commits its release after its first check-in (the wait is
  // generous: on a loaded machine the answer may take a while).
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return base::testing::ReadFile(dir.Path("update/slot.json")).find("\"trial\":false") != std::string::npos; },
      30s))
      << base::testing::ReadFile(dir.Path("update/slot.json"));

  // SIGTERM to the service alone stops both.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(ExitCode(service.process().Wait()), 0) << service.Log();
  // Once its parent has ended, the child is reaped by another process, perhaps late. A zombie,
  // whose stat shows Z right after the name, therefore counts as ended just like a missing /proc
  // entry.
  EXPECT_TRUE(base::testing::Eventually([&] { return !fs::exists("/proc/" + std::to_string(child)) ||
                                      ReadProc(child, "stat").find(") Z") != std::string::npos; },
                         15s));
}

// With VANTOR_AGENT_CHILD=1 already set, the process takes the child's role: after staging it ends
// by itself with 75, and no signal is sent. The slot still says trial, since the staged release
// has not run here to commit itself.
TEST(Supervise, AChildThatStagesEndsWith75) {
  VANTOR_REQUIRE_TOOL("openssl");
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  ASSERT_NO_FATAL_FAILURE(EnrolWithRelease(console, dir, state, 30, 0));
  Started child(dir, {AGENT_TESTKEY_PATH, "run", "--state", state}, {{"VANTOR_AGENT_CHILD", "1"}}, true, false);
  EXPECT_EQ(ExitCode(child.process().Wait()), 75) << child.Log();
  EXPECT_NE(base::testing::ReadFile(dir.Path("update/slot.json")).find("\"trial\":true"), std::string::npos);
}

// The release gets a 15-second trial and a one-second poll, while the console answers its
// check-ins with 500. The test then expects the version in failed.json and the old agent back at
// work in the service.
TEST(Supervise, RollsBackAReleaseThatNeverReachesTheConsole) {
  VANTOR_REQUIRE_TOOL("openssl");
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  ASSERT_NO_FATAL_FAILURE(EnrolWithRelease(console, dir, state, 1, 15));
  // After the notice the console answers no one.
  console.Stand("/v1/fleet/checkin", testconsole::Answer{.status = 500, .body = "{}"});

  Started service(dir, {AGENT_TESTKEY_PATH, "run", "--state", state}, {}, false, false);
  // The console records requests that it answers with 500 too, so this shows that the trial
  // started, not that a check-in succeeded.
  ASSERT_TRUE(base::testing::Eventually([&] { return CheckinsOf(console, "0.4.8") > 0; }, 30s)) << service.Log();
  ASSERT_TRUE(base::testing::Eventually([&] { return base::testing::ReadFile(dir.Path("update/failed.json")).find("0.4.8") !=
                                      std::string::npos; },
                         45s))
      << service.Log();
  // The agent runs in the service again.
  const size_t before = CheckinsOf(console, "0.4.7");
  // 0.4.7 had already checked in to receive the notice, so only a count above the earlier one
  // shows that it runs again.
  EXPECT_TRUE(base::testing::Eventually([&] { return CheckinsOf(console, "0.4.7") > before; }, 20s)) << service.Log();
  // No agent child any more; the agent's own short-lived tools may come and go.
  for (pid_t child : Children(service.process().pid())) {
    // A child may be gone or have no arguments by now, hence the size test before argv[1] is read.
    const auto argv = Split(ReadProc(child, "cmdline"));
    EXPECT_FALSE(argv.size() > 1 && argv[1] == "run") << "an agent child still runs";
  }
  EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Log();
}

}  // namespace
