// The download hold's driver: signed verdicts from the test console, the
// eligibility test on real files, and the hold step under "linux" and
// "windows".
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/agent/agent_testing.h"
#include "internal/agent/hold_driver.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Tests verdict requests, eligibility and the hold step against real files and a local test
// console. VerdictTest queues signed answers and calls fetchVerdict directly, with this constant
// as the nonce, so an answer can be signed before the request is made. HoldTest writes a hold
// record first, then makes an agent whose process list and terminate call are replaced, and calls
// syncSandbox by hand. The outcome is read from the pending events, the module texts and the file
// itself. The order matters: the first syncSandbox makes the manager, which copies its settings
// then.
constexpr char kNonce[] = "00112233445566778899aabbccddeeff";

// A verdict document as the console signs it.
struct verdictDoc {
  // The defaults form an acceptable answer for agent-1 once sha256 is filled in, so a test names
  // only the fields it wants to differ.
  std::string kind = "sandbox-verdict";
  std::string agentId = "agent-1";
  std::string sha256;
  std::string nonce = kNonce;
  std::string status = "done";
  std::string verdict = "malicious";
  std::string action = "block";
  base::Time expiresAt = base::Time::Now().Add(1h);
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("kind", &verdictDoc::kind), field("agentId", &verdictDoc::agentId),
                  field("sha256", &verdictDoc::sha256), field("nonce", &verdictDoc::nonce),
                  field("status", &verdictDoc::status), field("verdict", &verdictDoc::verdict),
                  field("action", &verdictDoc::action), field("expiresAt", &verdictDoc::expiresAt));
  }
};

testconsole::Answer sealed(const testconsole::Signer& signer, const verdictDoc& doc) {
  return {.body = base::json::Marshal(signer.SealDocument(protocol::kFleetContext, doc))};
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next step reads it. Binary mode keeps line ends as written.
void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    console_ = std::make_unique<testconsole::Console>();
    SetConsoleCAFile(console_->CAFile());
    // The space and the # force the name through escaping: it travels as
    // muestra%20descargada%231.exe.
    path_ = dir_.Path("muestra descargada#1.exe");
    writeFile(path_, "MZ contenido");
    // Hashed from the literal, so it must stay the same text as the one written to the file;
    // otherwise the upload tests would be refused as changed.
    sha_ = base::Sha256Hex("MZ contenido");
  }
  // The CA file is set outside the fixture, so it is reset for the tests that follow. GoogleTest
  // runs this even when SetUp failed.
  void TearDown() override { SetConsoleCAFile(""); }

  // Each call builds a new console description. The default limit is 1 << 20, or 1048576 bytes,
  // far above the 12-byte sample; tests of the size check pass a smaller one.
  sandboxConsole console(int64_t maxBytes = 1 << 20) const {
    auto key = protocol::ParsePublicKey(console_->Key().PublicKeyPEM());
    return {.server = console_->URL(),
            .token = "token-1",
            .agentID = "agent-1",
            .client = newClient([] { return std::vector<enforce::Endpoint>{}; }),
            .key = *key,
            .now = [] { return base::Time::Now(); },
            .nonce = [] { return base::Result<std::string>(kNonce); },
            .maxBytes = [maxBytes] { return maxBytes; }};
  }
  // The route is the path without the query; the nonce shows only in a request's target.
  std::string route() const { return "/v1/fleet/sandbox/" + sha_; }
  base::Result<sandboxhold::Reply> fetch(bool upload, int64_t maxBytes = 1 << 20) const {
    return fetchVerdict(console(maxBytes), base::Context(), sha_, path_, upload);
  }

  base::testing::TempDir dir_;
  std::unique_ptr<testconsole::Console> console_;
  std::string path_, sha_;
};

TEST_F(VerdictTest, AcceptsTheSignedAnswerToItsOwnRequest) {
  // The answer has to be queued before fetch runs, as fetch waits for the reply.
  console_->Queue(route(), sealed(console_->Key(), {.sha256 = sha_}));
  auto reply = fetch(false);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->Verdict, "malicious");
  EXPECT_EQ(reply->Action, "block");

  const auto requests = console_->Requests(route());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, route() + "?nonce=" + kNonce);
  EXPECT_EQ(requests[0].Header("Authorization"), "Agent token-1");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/octet-stream");
  // The console's server decodes the escaped name (pathEscape's own test shows the escaping).
  EXPECT_EQ(requests[0].Header("X-Filename"), "muestra descargada#1.exe");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(VerdictTest, UploadsTheFileItHeld) {
  console_->Queue(route(), sealed(console_->Key(), {.sha256 = sha_}));
  ASSERT_THAT(fetch(true), IsOk());
  const auto requests = console_->Requests(route());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "MZ contenido");
}

// Each case departs from an acceptable verdict in one field while the signature stays valid, so
// only the context checks can refuse it. All five share one error text, which does not tell which
// check failed.
TEST_F(VerdictTest, RefusesAnswersOutOfContext) {
  struct Case {
    std::string name;
    verdictDoc doc;
  };
  const std::vector<Case> cases = {
      {"another agent", {.agentId = "agent-2"}},
      {"another file", {.sha256 = std::string(64, 'a')}},
      {"another nonce", {.nonce = "ffeeddccbbaa99887766554433221100"}},
      {"expired", {.expiresAt = base::Time::Now().Add(-1s)}},
      {"another kind", {.kind = "command"}},
  };
  // Copied by value because the hash is filled in below.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the cases that set no hash would be refused for the empty one and would prove
    // nothing about their own field. The case for another file keeps its 64 letters a.
    if (c.doc.sha256.empty()) c.doc.sha256 = sha_;
    console_->Queue(route(), sealed(console_->Key(), c.doc));
    EXPECT_THAT(fetch(false), IsErrorWith("veredicto sandbox fuera de contexto o vencido"));
  }
}

TEST_F(VerdictTest, RefusesAnotherKeyAndFailedAnswers) {
  // The document matches the request in every field, so the signer's key alone is what gets it
  // refused, and with a different message from the context errors.
  console_->Queue(route(), sealed(testconsole::Signer(2), {.sha256 = sha_}));
  EXPECT_THAT(fetch(false), IsErrorWith("firma inválida"));
  console_->Queue(route(), {.status = 500, .body = "{}"});
  EXPECT_THAT(fetch(false), IsErrorWith("sandbox: HTTP 500"));
  // An envelope past 1 MiB is cut there and does not decode.
  verdictDoc big{.sha256 = sha_, .status = std::string(1 << 20, 'x')};
  // The status alone is 1048576 characters, which equals the body limit, so with the other fields
  // around it the envelope must exceed it.
  console_->Queue(route(), sealed(console_->Key(), big));
  EXPECT_FALSE(fetch(false).has_value());
}

// The two refusals take different branches with the same message. The first file has 17 bytes,
// within the limit, but another hash. The second has the right content, but under a limit of 5 the
// read returns 6 bytes and the size test fails before hashing.
TEST_F(VerdictTest, NeverUploadsAChangedOrOversizedFile) {
  writeFile(path_, "MZ otro contenido");
  EXPECT_THAT(fetch(true), IsErrorWith("el archivo cambió antes del envío"));
  writeFile(path_, "MZ contenido");
  EXPECT_THAT(fetch(true, 5), IsErrorWith("el archivo cambió antes del envío"));
  // The file is checked before the client is used, so a refused upload leaves no request at all.
  EXPECT_TRUE(console_->Requests(route()).empty());
}

// The fuzz target's signed seed opens under its key for its request.
TEST(OpenVerdict, OpensTheSignedSeed) {
  auto key = protocol::ParsePublicKey(
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAcr62hKDH1/rG0ARCyvMAgKaFoh2QXjdZW7e24OEFH0s=\n-----END PUBLIC KEY-----\n");
  ASSERT_THAT(key, IsOk());
  // The clock is fixed because the signed file cannot be renewed at run time; with the real clock
  // the result would depend on the day the test runs.
  const sandboxConsole console{.agentID = "agent-1", .key = *key, .now = [] { return base::Time::Unix(1800000000); }};
  auto body = base::ReadFile(std::string(TESTDATA_DIR) + "/hold-verdict/signed.json");
  ASSERT_THAT(body, IsOk());
  std::string sha;
  // 32 pairs make the 64 digits of a SHA-256.
  for (int i = 0; i < 32; ++i) sha += "5f";
  auto reply = openVerdict(console, *body, sha, kNonce);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(reply->Verdict, "malicious");
  // The same signed body, asked for with another nonce, is refused: a valid signature is not
  // enough for an old answer to be used again.
  EXPECT_THAT(openVerdict(console, *body, sha, "ffeeddccbbaa99887766554433221100"),
              IsErrorWith("veredicto sandbox fuera de contexto o vencido"));
}

TEST(PathEscape, EscapesLikeAPathSegment) {
  // The percent sign is escaped too, giving %25e; left alone, the input d%e would be read as a
  // broken escape when decoded.
  EXPECT_EQ(pathEscape("a b/c?d%e.exe"), "a%20b%2Fc%3Fd%25e.exe");
  EXPECT_EQ(pathEscape("x-_.~$&+,;=:@y"), "x-_.~$&+,;=:@y");
  // One letter becomes two escapes because the work is done on UTF-8 bytes, here C3 and B1.
  EXPECT_EQ(pathEscape("ñ"), "%C3%B1");
}

TEST(SandboxNonce, IsFreshHex) {
  auto first = sandboxNonce();
  auto second = sandboxNonce();
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(*first, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // Two draws of 16 random bytes agree by chance once in 2^128, so equal values mean the source is
  // not random.
  EXPECT_NE(*first, *second);
}

// Sets the modification time of path to age before now.
void age(const std::string& path, std::chrono::hours ago) {
  const auto when = std::chrono::system_clock::now() - ago;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time; the eligibility test
  // reads only the second.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  // A failed ASSERT returns from this helper only, so the calling test is marked failed but goes
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Three copies of one real program differ only in age and internet mark, so those decide the
// answers. The fourth file has the .exe name but starts with #!, which shows that content counts
// and not the name.
TEST(SandboxEligible, TakesOnlyNewWindowsPrograms) {
  base::testing::TempDir dir;
  const std::string fresh = dir.Path("fresh.exe");
  const std::string old = dir.Path("old.exe");
  const std::string downloaded = dir.Path("downloaded.exe");
  const std::string text = dir.Path("notes.exe");
  for (const auto& path : {fresh, old, downloaded}) fs::copy_file(testing::kHelloProgram, path);
  writeFile(text, "#!/bin/sh\necho hola\n");
  age(old, 48h);
  age(downloaded, 48h);
  // On NTFS this name is a stream attached to the file, where Windows keeps the download mark;
  // elsewhere the colon is an ordinary character and a neighbouring file is made. Zone 3 is the
  // internet.
  writeFile(downloaded + ":Zone.Identifier", "[ZoneTransfer]\r\nZoneId=3\r\n");

  const auto eligible = sandboxEligible(dir.Path("agent.exe"), std::make_shared<trust::Checker>(),
                                        [] { return base::Time::Now(); });
  // The status comes from real when it is given, because a path in another letter case may not
  // exist on a case-sensitive file system.
  const auto ask = [&](const std::string& path, bool recent, const std::string& real = "") {
    struct stat status {};
    EXPECT_EQ(::stat((real.empty() ? path : real).c_str(), &status), 0) << path;
    return eligible(path, status, {}, recent);
  };
  EXPECT_TRUE(ask(fresh, false));
  // 48 hours exceeds the 24-hour window and recent is false, so the missing internet mark decides.
  // The next line asks about the same file with recent set, which skips both tests.
  EXPECT_FALSE(ask(old, false)) << "older than a day, no internet mark";
  EXPECT_TRUE(ask(old, true)) << "noted as written";
  EXPECT_TRUE(ask(downloaded, false)) << "internet mark";
  EXPECT_FALSE(ask(text, true)) << "not MZ";
  fs::copy_file(testing::kHelloProgram, dir.Path("agent.exe"));
  EXPECT_FALSE(ask(dir.Path("AGENT.exe"), true, dir.Path("agent.exe"))) << "the agent itself";
  EXPECT_FALSE(ask("/etc/passwd", true)) << "system file";
}

// A hold record holding one entry for path.
void writeHold(const std::string& file, const std::string& sha, const std::string& path, const std::string& verdict,
               const std::string& action) {
  sandboxhold::Entry entry{.SHA256 = sha, .First = base::Time::Now(), .Verdict = verdict, .Action = action};
  entry.Paths = std::vector<std::string>{path};
  base::Map<sandboxhold::Entry> entries;
  entries[sha] = entry;
  // The entry is keyed by its hash, and the record must be written before the first syncSandbox,
  // which makes the manager on this file.
  writeFile(file, "{\"Entries\":" + base::json::Marshal(entries) + ",\"Attempts\":null}");
}

class HoldTest : public ::testing::Test {
 protected:
  void Make(const std::string& platform, std::shared_ptr<enforce::Runner> runner) {
    agent_ = testing::offlineAgent(dir_, std::move(runner), platform);
    ASSERT_NE(agent_, nullptr);
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent_->State.Policy->Document.Engine.SandboxHold = "block";
    // The list is read through this at each call, so a test may fill running_ after Make.
    agent_->launch.list = [this]() -> base::Result<std::vector<host::Launch>> { return running_; };
    agent_->launch.terminate = [this](int pid, int64_t created) -> base::Status {
      // Recorded before the scripted failure, so failed attempts are counted as well.
      terminated_.emplace_back(pid, created);
      if (!terminateError_.empty()) return base::Fail(terminateError_);
      return {};
    };
  }
  // A real file whose hold entry the console condemned.
  std::string Condemned(const std::string& verdict, const std::string& action) {
    const std::string path = dir_.Path("bad.exe");
    fs::copy_file(testing::kHelloProgram, path, fs::copy_options::overwrite_existing);
    // The hash is taken from the copy on disk; a test that rewrites the file afterwards makes the
    // record stale on purpose.
    sha_ = *base::Sha256FileHex(path);
    writeHold(dir_.Path("sandbox-hold.json"), sha_, path, verdict, action);
    return path;
  }
  std::vector<protocol::Event> Events() const { return {agent_->State.Pending.begin(), agent_->State.Pending.end()}; }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
  std::vector<host::Launch> running_;
  std::vector<std::pair<int, int64_t>> terminated_;
  std::string terminateError_;
  std::string sha_;
};

// The policy asks for block and the record holds a condemned file, yet the platform alone keeps
// the hold off. The manager is still made, and it answers that the file may run, with the reason
// off.
TEST_F(HoldTest, LinuxKeepsTheHoldOff) {
  const std::string path = Condemned("malicious", "block");
  Make("linux", std::make_shared<enforce::DryRunner>());
  running_ = {{.PID = 40, .Path = path}};
  base::Context context;
  agent_->syncSandbox(&context);
  ASSERT_NE(agent_->sandbox, nullptr);
  EXPECT_FALSE(agent_->modules().contains("sandboxHold"));
  EXPECT_FALSE(agent_->sandboxStarted);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(terminated_.empty());
  EXPECT_EQ(agent_->sandbox->Check(path, sha_), (sandboxhold::Answer{true, "off"}));
  context.Cancel();
}

TEST_F(HoldTest, WindowsStopsQuarantinesAndReportsFindings) {
  const std::string path = Condemned("malicious", "block");
  Make("windows", std::make_shared<enforce::testing::ScriptedRunner>());
  // The first program's path is in upper case and must still match; the second, at another path,
  // must be left running. Only the pair 40 and 7 may therefore show up in terminated_.
  running_ = {{.PID = 40, .Path = testing::upper(path), .Created = 7}, {.PID = 41, .Path = dir_.Path("other.exe")}};
  agent_->syncSandbox(nullptr);
  EXPECT_EQ(agent_->modules().at("sandboxHold"), "activo: block; En análisis hasta el veredicto");
  EXPECT_FALSE(agent_->sandboxStarted) << "no context, no step task";
  ASSERT_EQ(Events().size(), 1u);
  const protocol::Event event = Events()[0];
  EXPECT_EQ(event.Kind, "ioc.match");
  EXPECT_EQ(event.Severity, "high");
  EXPECT_EQ(event.Technique, "T1204.002");
  EXPECT_EQ(event.Summary, "Sandbox: archivo malicioso bloqueado");
  EXPECT_EQ(event.Details.at("path"), Value::String(path));
  EXPECT_EQ(event.Details.at("sha256"), Value::String(sha_));
  EXPECT_EQ(event.Details.at("trigger"), Value::String("sandbox"));
  EXPECT_EQ(event.Details.at("stopped"), Value::Bool(true));
  EXPECT_TRUE(event.Details.contains("quarantineId"));
  EXPECT_EQ(terminated_, (std::vector<std::pair<int, int64_t>>{{40, 7}}));
  EXPECT_FALSE(fs::exists(path));

  // Nothing changed in between, so a second pass over the same record must not report the finding
  // again.
  agent_->syncSandbox(nullptr);
  EXPECT_EQ(Events().size(), 1u) << "each finding is acted on once";
}

TEST_F(HoldTest, DryRunAndFailedStopsLeaveTheFile) {
  // The verdict is unknown and only the action says block, which selects the summary that names
  // the administrator.
  const std::string path = Condemned("unknown", "block");
  Make("windows", std::make_shared<enforce::DryRunner>());
  running_ = {{.PID = 40, .Path = path}};
  terminateError_ = "acceso denegado";
  agent_->syncSandbox(nullptr);
  ASSERT_EQ(Events().size(), 1u);
  const protocol::Event event = Events()[0];
  EXPECT_EQ(event.Summary, "Sandbox: archivo bloqueado por administrador");
  EXPECT_EQ(event.Details.at("dryRun"), Value::Bool(true));
  EXPECT_EQ(event.Details.at("stopError"), Value::String("acceso denegado"));
  // A failed stop sets stopError alone; stopped is written only when a terminate call succeeds.
  EXPECT_FALSE(event.Details.contains("stopped"));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(HoldTest, ChangedFilesAreNotActedOn) {
  const std::string path = Condemned("malicious", "block");
  // The record keeps the hash of the earlier content, so the new hash differs and the path is
  // skipped before any program is stopped or event sent.
  writeFile(path, "MZ otro");
  Make("windows", std::make_shared<enforce::DryRunner>());
  running_ = {{.PID = 40, .Path = path}};
  agent_->syncSandbox(nullptr);
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(terminated_.empty());
}

// Three entries cover the three outcomes: a is released and goes, b is released but also an
// indicator and stays, c is not released and stays. One removal is enough to set Pending.
TEST_F(HoldTest, ReleasesLeaveIndicatorsOnTheDenyList) {
  Make("windows", std::make_shared<enforce::DryRunner>());
  const std::string released(64, 'a'), indicator(64, 'b'), kept(64, 'c');
  auto& document = agent_->State.Policy->Document;
  document.Engine.SandboxHold = "report";
  document.Engine.SandboxReleasedSHA256 = std::vector<std::string>{released, indicator};
  document.IOCs.SHA256 = std::vector<std::string>{indicator};
  for (const auto& hash : {released, indicator, kept}) agent_->State.AppControl.Entries.push_back({.SHA256 = hash});
  agent_->syncSandbox(nullptr);
  std::vector<std::string> left;
  for (const auto& entry : agent_->State.AppControl.Entries) left.push_back(entry.SHA256);
  EXPECT_EQ(left, (std::vector<std::string>{indicator, kept}));
  EXPECT_TRUE(agent_->State.AppControl.Pending);
  EXPECT_EQ(agent_->modules().at("sandboxHold"), "activo: report; En análisis hasta el veredicto");
}

// Under "report" the step task asks the console about held files.
TEST_F(HoldTest, ReportStartsTheStepTask) {
  VANTOR_REQUIRE_TOOL("openssl");
  testconsole::Console console;
  SetConsoleCAFile(console.CAFile());
  const std::string path = Condemned("unknown", "wait");
  State state = testing::enrolledState(console);
  agent_ = testing::platformAgent(state, dir_, std::make_shared<enforce::DryRunner>(), "windows");
  ASSERT_NE(agent_, nullptr);
  // Set before syncSandbox, because the interval is copied when the task starts.
  agent_->intervals.tick = 20ms;
  // The manager copies this function when it is made, so it has to be in place before the first
  // syncSandbox; the signed answer below carries the same nonce.
  agent_->holdNonce = [] { return base::Result<std::string>(kNonce); };
  agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent_->State.Policy->Document.Engine.SandboxHold = "report";
  console.Stand("/v1/fleet/sandbox/" + sha_,
                sealed(console.Key(), {.sha256 = sha_, .verdict = "clean", .action = "allow"}));
  base::Context context;
  agent_->syncSandbox(&context);
  EXPECT_TRUE(agent_->sandboxStarted);
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/sandbox/" + sha_, 1));
  // The console is local and goes away before agent_, a member of the fixture, so the agent's
  // tasks are stopped while it is still up.
  agent_->stopLaunchTasks();
  EXPECT_EQ(agent_->sandbox->Check(path, sha_), (sandboxhold::Answer{true, "report"}));
  SetConsoleCAFile("");
}

// The hold record keeps the console's verdict across agents.
TEST_F(HoldTest, BlockTakesTheConsolesVerdict) {
  VANTOR_REQUIRE_TOOL("openssl");
  testconsole::Console console;
  SetConsoleCAFile(console.CAFile());
  const std::string path = Condemned("unknown", "wait");
  agent_ = testing::platformAgent(testing::enrolledState(console), dir_, std::make_shared<enforce::DryRunner>(),
                                  "windows");
  ASSERT_NE(agent_, nullptr);
  agent_->holdNonce = [] { return base::Result<std::string>(kNonce); };
  agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent_->State.Policy->Document.Engine.SandboxHold = "block";
  console.Stand("/v1/fleet/sandbox/" + sha_, sealed(console.Key(), {.sha256 = sha_}));
  // The entry is still waiting, so this call makes and configures the manager and, without a
  // context, starts no task. Step is then run by hand for one request, and the second syncSandbox
  // picks up the finding it produced.
  agent_->syncSandbox(nullptr);
  agent_->sandbox->Step(base::Context());
  agent_->syncSandbox(nullptr);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0].Summary, "Sandbox: archivo malicioso bloqueado");
  // Under block the condemned file is refused with its verdict as the reason, whereas the report
  // test expects it to be allowed.
  EXPECT_EQ(agent_->sandbox->Check(path, sha_), (sandboxhold::Answer{false, "malicious"}));
  SetConsoleCAFile("");
}

}  // namespace
}  // namespace agent
