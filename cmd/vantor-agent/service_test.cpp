/*
 * Starts the built program as real processes in temporary folders, mostly against a test console,
 * and judges it by its exit status, its log, the requests the console received and the files left
 * behind. The tests follow an identity through waiting, enrolment, replacement and restart, then
 * cover damaged input, signals, a second service and the child role. Several depend on real time:
 * their sleeps and limits are chosen around the service's default pauses of 5 and 30 seconds and
 * must change with them.
 */
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_testing.h"
#include "system_files_testing.h"
#include "internal/agent/state.h"
#include "internal/base/testing/eventually.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/base/time.h"
#include "internal/testconsole/console.h"

namespace {

using clitest::Agent;
using clitest::ExitCode;
using clitest::Started;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The identities set aside beside the state file.
std::vector<std::string> SetAside(const base::testing::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // Finds them only when the test names its state file state.json directly in dir.
    if (name.starts_with("state.json.prev-")) names.push_back(name);
  }
  return names;
}

// Writes the same 26-character form as the service's previousPath. If the two drift apart, the
// service ignores files named with this stamp, and the test that plants them fails.
std::string Stamp(const base::Time& t) {
  auto c = t.UTC().Civil();
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld%02d%02dT%02d%02d%02d.%09dZ", static_cast<long long>(c.year), c.month,
                c.day, c.hour, c.minute, c.second, c.nanosecond);
  return buffer;
}

agent::State OldIdentity(const std::string& server, const std::string& token) {
  agent::State s;
  s.Server = server;
  s.AgentID = "agent-old";
  s.AgentToken = "secret-old";
  // The state holds a hash of the token rather than the token, and this is what a new request is
  // compared with. A different token in enroll.json therefore makes the service replace this
  // identity.
  s.EnrollmentTokenSHA256 = agent::enrollmentTokenSHA256(token);
  return s;
}

// The service runs here without --dry-run: what it writes of the system's
// own files lands in a private view of them.
TEST(Run, WaitsForAnIdentityAndKeepsAUsedRequest) {
  VANTOR_REQUIRE_ROOT();
  clitest::WithPrivateSystemFiles([] {
    testconsole::Console console(testconsole::PlainOptions());
    base::testing::TempDir dir;
    const std::string state = dir.Path("state.json");
    {
      Started run(dir, {"run", "--state", state});
      // Time enough for the service to start and go round its wait at least once without inventing
      // an identity.
      std::this_thread::sleep_for(1500ms);
      EXPECT_FALSE(fs::exists(state));
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_EQ(ExitCode(Agent({"configure", "--state", state, "--server", console.URL(), "--token", "tok-1"})), 0);
      ASSERT_TRUE(run.AwaitLog("enrolado: agent-1\n", 10s)) << run.Log();
      // At worst the request lands just after a round and waits the full 5 second pause; the sixth
      // second is for configure and the enrolment itself.
      EXPECT_LE(std::chrono::steady_clock::now() - asked, 6s);
      // A request that led to an enrolment is deleted, unlike the repeated one further down, which
      // is left in place.
      EXPECT_FALSE(fs::exists(dir.Path("enroll.json")));
      ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", 1));
      EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
    }
    // The same token again, across restarts: the identity stays.
    ASSERT_EQ(ExitCode(Agent({"configure", "--state", state, "--server", console.URL(), "--token", "tok-1"})), 0);
    for (int start = 0; start < 2; ++start) {
      // Counted before the start, so that the wait below needs a check-in from this run and not
      // one left from the run before.
      const size_t checkins = console.Requests("/v1/fleet/checkin").size();
      Started run(dir, {"run", "--state", state});
      ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", checkins + 1)) << run.Log();
      EXPECT_EQ(run.Stop(SIGINT), 0) << run.Log();
    }
    // Still the single enrolment of the first run: neither restart used the token again.
    EXPECT_EQ(console.Requests("/v1/fleet/enroll").size(), 1u);
    EXPECT_TRUE(fs::exists(dir.Path("enroll.json")));
    EXPECT_TRUE(SetAside(dir).empty());
    auto kept = agent::Load(state);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->AgentID, "agent-1");
  });
}

TEST(Run, NewTokenSetsTheOldIdentityAsideAndCarriesItsUndoRecords) {
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  agent::State old = OldIdentity(console.URL(), "tok-old");
  old.PFTokens["policy"] = "17";
  // State and request are both on disk before the service starts, so its first round already finds
  // an identity that does not match the token.
  ASSERT_TRUE(old.Save(state).has_value());
  ASSERT_EQ(ExitCode(Agent({"configure", "--state", state, "--server", console.URL(), "--token", "tok-new"})), 0);

  Started run(dir, {"run", "--state", state});
  ASSERT_TRUE(run.AwaitLog("enrolado: agent-1\n", 10s)) << run.Log();
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", 1));
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();

  auto aside = SetAside(dir);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(state\.json\.prev-\d{8}T\d{6}\.\d{9}Z)"))) << aside[0];
  // The file set aside must still load as the complete old identity, because its records are
  // needed again if a restart interrupts the enrolment.
  auto previous = agent::Load(dir.Path(aside[0]));
  ASSERT_TRUE(previous.has_value());
  EXPECT_EQ(previous->AgentID, "agent-old");
  auto now = agent::Load(state);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->AgentID, "agent-1");
  EXPECT_TRUE(now->MatchesEnrollmentToken("tok-new"));
  // The size is checked before the lookup, since operator[] on a map would add a missing key.
  EXPECT_EQ(now->PFTokens.size(), 1u);
  EXPECT_EQ(now->PFTokens["policy"], "17");
}

// A restart between setting the identity aside and enrolling: the records
// come from the identity set aside after the request, never an older one.
TEST(Run, CarriesFromTheIdentitySetAsideAfterTheRequest) {
  // No state.json is ever written by the test, which is how the folder looks when the service
  // stopped between the rename and the enrolment. The service then has just the time stamps to
  // choose by.
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  agent::State older = OldIdentity(console.URL(), "tok-0");
  older.PFTokens["older"] = "1";
  // An hour before the request, so it belongs to an earlier replacement and must be passed over.
  ASSERT_TRUE(
      older.Save(dir.Path("state.json.prev-" + Stamp(base::Time::Now().Add(-std::chrono::hours(1))))).has_value());
  ASSERT_EQ(ExitCode(Agent({"configure", "--state", state, "--server", console.URL(), "--token", "tok-new"})), 0);
  // Stamped from the clock after the request was written, however long that took.
  agent::State replaced = OldIdentity(console.URL(), "tok-old");
  replaced.PFTokens["replaced"] = "2";
  // The extra second puts the stamp clearly after the request file's modification time, as the
  // service requires a strictly later one.
  ASSERT_TRUE(
      replaced.Save(dir.Path("state.json.prev-" + Stamp(base::Time::Now().Add(std::chrono::seconds(1))))).has_value());

  Started run(dir, {"run", "--state", state});
  ASSERT_TRUE(run.AwaitLog("enrolado: agent-1\n", 10s)) << run.Log();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
  auto enrolled = agent::Load(state);
  ASSERT_TRUE(enrolled.has_value());
  // One entry shows that the older identity's records were not merged in.
  EXPECT_EQ(enrolled->PFTokens.size(), 1u);
  EXPECT_EQ(enrolled->PFTokens["replaced"], "2");
  // Carrying records only reads the set-aside files; both remain.
  EXPECT_EQ(SetAside(dir).size(), 2u);
}

TEST(Run, FailedEnrolmentWaitsLonger) {
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  // The token is not empty, so the service does try to enrol, and the empty server makes the
  // attempt fail without needing a console.
  dir.Write("enroll.json", R"({"server":"","token":"tok-1"})", 0600);
  Started run(dir, {"run", "--state", state});
  ASSERT_TRUE(run.AwaitLog("no se pudo enrolar: dirección del servidor no válida\n", 10s)) << run.Log();
  // Not retried on the short wait.
  std::this_thread::sleep_for(6500ms);
  // 6.5 seconds is past the 5 second idle pause but well short of the 30 second one, so a second
  // message would mean that the wrong pause was used.
  EXPECT_EQ(Count(run.Log(), "no se pudo enrolar"), 1u) << run.Log();
  EXPECT_EQ(run.Stop(SIGINT), 0) << run.Log();
  // The request is deleted only after a successful enrolment, so this one remains for the next
  // try.
  EXPECT_TRUE(fs::exists(dir.Path("enroll.json")));
}

// An unreadable request counts as none: the service goes on waiting and still stops with status 0,
// and the file is left as it was.
TEST(Run, DamagedRequestIsLoggedAndIgnored) {
  base::testing::TempDir dir;
  dir.Write("enroll.json", "{no", 0600);
  Started run(dir, {"run", "--state", dir.Path("state.json")});
  ASSERT_TRUE(run.AwaitLog("enroll.json no válido: ", 10s)) << run.Log();
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Log();
  EXPECT_TRUE(fs::exists(dir.Path("enroll.json")));
}

// Unlike a damaged request, a damaged state ends the service at once, because it might hold an
// identity that a new enrolment would replace.
TEST(Run, DamagedStateIsFatal) {
  base::testing::TempDir dir;
  dir.Write("state.json", "{no", 0600);
  auto out = Agent({"run", "--state", dir.Path("state.json")});
  EXPECT_EQ(ExitCode(out), 1) << out.err;
}

TEST(Run, SignalsEndTheServiceWhileItSleeps) {
  testconsole::Console console(testconsole::PlainOptions());
  // No live channel: the agent sleeps until its next poll.
  console.Stand("/v1/fleet/wait", testconsole::Answer{.status = 404, .body = "{}"});
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  // Enrolled beforehand, so both runs go straight to the check-in instead of the identity wait.
  ASSERT_EQ(ExitCode(Agent({"enroll", "--state", state, "--server", console.URL(), "--token", "t"})), 0);
  for (int sig : {SIGTERM, SIGINT}) {
    const size_t checkins = console.Requests("/v1/fleet/checkin").size();
    Started run(dir, {"run", "--state", state});
    ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", checkins + 1)) << run.Log();
    // Gives the agent time to get from the check-in into its sleep; a signal sent sooner would not
    // test waking it.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(run.Stop(sig), 0) << sig << "\n" << run.Log();
  }
}

TEST(Run, ASecondServiceRefusesToTakeOverALiveSocket) {
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  const std::string socket = dir.Path("agent.sock");
  Started first(dir, {"run", "--state", state});
  // The second service must not start until the first one answers, or it could find nobody
  // listening and start normally.
  ASSERT_TRUE(base::testing::Eventually([&] { return ExitCode(Agent({"local", "status"}, {{"VANTOR_AGENT_SOCKET", socket}})) == 0; }))
      << first.Log();

  // The child variable must not be set here: the child role branches off before the socket check
  // and would never reach the refusal.
  auto second = base::Run(base::Context(),
                          {.argv = {AGENT_PATH, "run", "--state", state},
                           .env = {{"VANTOR_AGENT_SOCKET", socket}, {"VANTOR_AGENT_CHILD", std::nullopt}}},
                          {.capture = base::Capture::kSeparate, .timeout = 30s});
  EXPECT_EQ(ExitCode(second), 1) << second.err;
  EXPECT_THAT(second.err, ::testing::HasSubstr("ya hay un servicio del agente escuchando en " + socket));
  // The first service keeps its socket.
  EXPECT_EQ(ExitCode(Agent({"local", "status"}, {{"VANTOR_AGENT_SOCKET", socket}})), 0);
  EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Log();
}

TEST(Child, EndsWithTheStatusOfItsEnd) {
  testconsole::Console console(testconsole::PlainOptions());
  // Stands for the whole test, but matters only once an identity exists, since the first child
  // never gets as far as a check-in.
  console.Stand("/v1/fleet/checkin", testconsole::Answer{.status = 403, .body = R"({"error":"forbidden"})"});
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  {
    // No identity yet: it waits until its input ends.
    Started child(dir, {"run", "--state", state}, {{"VANTOR_AGENT_CHILD", "1"}}, true);
    std::this_thread::sleep_for(1s);
    // End of input cancels the child's context; the identity wait then returns an error, which
    // counts as a stop and gives 0.
    child.process().CloseInput();
    EXPECT_EQ(ExitCode(child.process().Wait()), 0) << child.Log();
  }
  ASSERT_EQ(ExitCode(Agent({"enroll", "--state", state, "--server", console.URL(), "--token", "t"})), 0);
  {
    // The console refuses the agent.
    Started child(dir, {"run", "--state", state}, {{"VANTOR_AGENT_CHILD", "1"}}, true);
    // The input is still open here, so this also shows that the agent's own end wakes the thread
    // watching standard input; otherwise the process would hang.
    EXPECT_EQ(ExitCode(child.process().Wait()), 76) << child.Log();
  }
  {
    // The same in the supervising process is fatal.
    Started run(dir, {"run", "--state", state});
    // Without the child variable the refusal has no status of its own and ends through the fatal
    // log with 1.
    EXPECT_EQ(ExitCode(run.process().Wait()), 1) << run.Log();
  }
}

}  // namespace
