// The agent's response: playbooks, quarantine, restores through the console,
// decoys and the periodic checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agent/agent_testing.h"
#include "internal/base/hash.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/detect/quarantine.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using base::testing::IsOk;
using base::testing::ReadFile;
using testing::upper;

// The temporary stream is closed at the end of the statement, so the content is written out before
// the caller goes on. A file that cannot be opened gives no error here.
void writeFile(const std::string& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// SHA-256 of content, lower-case hex.
std::string sha256(const base::testing::TempDir& dir, const std::string& content) {
  const std::string path = dir.Path("hash-input");
  writeFile(path, content);
  // The system's own tool does the hashing, so the expected values do not depend on the agent's
  // code.
  auto out = base::testing::RunTool({"sha256sum", path});
  fs::remove(path);
  // sha256sum prints the 64 digits first and the file name after them; only the digits are kept.
  return out.out.substr(0, 64);
}

// Holds an agent that works without a console, with a scripted runner and a policy in memory.
// Tests change that policy through policy(), call one method of the agent and read what it emitted
// from State.Pending through events().
class ResponseTest : public ::testing::Test {
 protected:
  // Also called by hand in the playbook table to get a new agent; the directory stays the same
  // then.
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
    // Every host name resolves to loopback, so these tests need no name server.
    agent_->env.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    // Needed by nearly everything under test: without a policy respond, checkCanaries and watch
    // return at once.
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    // Makes watch return before it asks for volumes, so disks plugged into the test machine add no
    // events.
    agent_->State.Policy->Document.Devices.USBStorage = "allow";
  }
  protocol::PolicyDocument& policy() { return agent_->State.Policy->Document; }
  // Returns a copy, so a test calls it again after each step to see new events.
  std::vector<protocol::Event> events() const { return {agent_->State.Pending.begin(), agent_->State.Pending.end()}; }

  // Declared before agent_ and so destroyed after it: the directory is still there while the agent
  // is torn down.
  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
};

// Each playbook is written as ID, action, minimum severity and technique. An empty technique
// accepts any event.
TEST_F(ResponseTest, PlaybooksIsolateOnceOnMatchingEvents) {
  struct Case {
    std::string name;
    std::vector<protocol::Playbook> playbooks;
    std::string severity, technique;
    std::string playbook;  // the detail expected; empty: no isolation
  };
  // "grave" is not on the severity scale and ranks 0 like an empty minimum, so the low event, rank
  // 1, passes it. With two playbooks p1 isolates first, p2 is then skipped, and the detail stays
  // p1.
  const std::vector<Case> cases = {
      {"decoy event", {{"p1", "isolate", "high", "T1486"}}, "critical", "T1486", "p1"},
      {"other technique", {{"p1", "isolate", "high", "T1486"}}, "high", "T1204.002", ""},
      {"below the minimum", {{"p1", "isolate", "critical", ""}}, "high", "T1204.002", ""},
      {"empty minimum", {{"p1", "isolate", "", ""}}, "info", "", "p1"},
      {"unknown minimum", {{"p1", "isolate", "grave", ""}}, "low", "", "p1"},
      {"other action", {{"p1", "notify", "info", ""}}, "critical", "", ""},
      {"two playbooks", {{"p1", "isolate", "low", ""}, {"p2", "isolate", "low", ""}}, "high", "", "p1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case: once isolated, the old one would skip every later isolate
    // playbook and the expectations would fail.
    SetUp();
    policy().Playbooks = c.playbooks;
    protocol::Event event{.Kind = "x", .Severity = c.severity, .Technique = c.technique};
    agent_->respond(base::Context(), event);
    EXPECT_EQ(agent_->State.Isolated, !c.playbook.empty());
    if (c.playbook.empty()) {
      // Empty Details also rule out a playbookError, so no isolation was even tried.
      EXPECT_TRUE(event.Details.empty());
    } else {
      EXPECT_EQ(event.Details.at("playbook"), Value::String(c.playbook));
    }
  }
}

// One file goes through three attempts: quarantine switched off, a hash that does not fit, and the
// right hash. Events pile up in the queue, so each attempt is checked at the next index.
TEST_F(ResponseTest, HandleMatchQuarantines) {
  const std::string path = dir_.Path("malo.bin");
  const std::string content = "contenido malicioso";
  const std::string hash = sha256(dir_, content);
  // The parameter hides the outer hash on purpose of the second attempt, where the event claims a
  // hash the file does not have.
  const auto match = [&](const std::string& hash) {
    return protocol::Event{.Kind = "ioc.match",
                           .Severity = "high",
                           .Technique = "T1204.002",
                           .Summary = "Archivo con indicador conocido: malo.bin",
                           .Details = {{"path", Value::String(path)}, {"sha256", Value::String(hash)}}};
  };

  writeFile(path, content);
  agent_->handleMatch(base::Context(), match(hash));  // quarantine off
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].Summary, "Archivo con indicador conocido: malo.bin");
  EXPECT_FALSE(events()[0].Details.contains("quarantineId"));
  // With quarantine off the match is reported and the file stays where it was.
  EXPECT_TRUE(fs::exists(path));

  policy().Scan.Quarantine = true;
  agent_->handleMatch(base::Context(), match(sha256(dir_, "otro contenido")));  // changed since hashing
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[1].Summary, "Archivo con indicador conocido: malo.bin");
  // A refused quarantine still gives an event, with the error in its details, no suffix in the
  // summary and the file untouched.
  EXPECT_EQ(events()[1].Details.at("quarantineError").text(), "el archivo cambió desde la detección");
  EXPECT_TRUE(fs::exists(path));

  agent_->handleMatch(base::Context(), match(hash));
  ASSERT_EQ(events().size(), 3u);
  EXPECT_EQ(events()[2].Summary, "Archivo con indicador conocido: malo.bin (en cuarentena)");
  // The id in the event is what Inspect takes, and it also names the stored file, id plus ".bin".
  const std::string id = events()[2].Details.at("quarantineId").text();
  EXPECT_FALSE(fs::exists(path));
  auto entry = detect::Inspect(id, dir_.Path("quarantine"));
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->SHA256, hash);
  EXPECT_NE(ReadFile(dir_.Path("quarantine/" + id + ".bin")), content);  // masked
}

// Follows one decoy through four checks: placed, present, deleted and written again, with an event
// only for the deletion.
TEST_F(ResponseTest, DeletedDecoyGivesOneEventAndIsWrittenAgain) {
  fs::create_directories(dir_.Path("docs"));
  policy().Ransomware.CanaryDirs = {dir_.Path("docs")};
  policy().Playbooks = {{"p1", "isolate", "high", "T1486"}};
  // The first check writes the decoy and reports nothing: one that was never placed does not count
  // as deleted.
  EXPECT_FALSE(agent_->checkCanaries(base::Context()));
  const std::string decoy = dir_.Path(std::string("docs/") + detect::kDecoyName);
  ASSERT_TRUE(fs::exists(decoy));

  fs::remove(decoy);
  // A single call reports the loss, runs the playbook and puts the decoy back, which is why the
  // next call is quiet.
  EXPECT_TRUE(agent_->checkCanaries(base::Context()));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].Kind, "ransomware.canary");
  EXPECT_EQ(events()[0].Details.at("playbook"), Value::String("p1"));
  // The tracker of this agent has no recent processes, and the key is then left out rather than
  // sent empty.
  EXPECT_FALSE(events()[0].Details.contains("recent"));
  EXPECT_TRUE(fs::exists(decoy));
  EXPECT_FALSE(agent_->checkCanaries(base::Context()));
  EXPECT_EQ(events().size(), 1u);
}

// State.Volumes carries what was seen from one watch to the next; that memory is what keeps a disk
// from being reported twice.
TEST_F(ResponseTest, NewRemovableDisksAreReportedOnce) {
  std::vector<std::string> volumes = {"/dev/disk4"};
  // Captured by reference, so assigning to volumes changes what the next watch sees.
  agent_->env.removableVolumes = [&] { return volumes; };
  policy().Devices.USBStorage = "audit";
  agent_->watch(base::Context());
  // disk4 is known from the first pass, so only disk5 is new and the total is two events, not
  // three.
  volumes = {"/dev/disk4", "/dev/disk5"};
  agent_->watch(base::Context());
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].Summary, "Almacenamiento extraíble conectado: /dev/disk4");
  EXPECT_EQ(events()[1].Summary, "Almacenamiento extraíble conectado: /dev/disk5");

  // Under "allow" watch returns before it reads the volumes: disk6 is neither reported nor
  // recorded, and the old list stays.
  policy().Devices.USBStorage = "allow";
  volumes = {"/dev/disk6"};
  agent_->watch(base::Context());
  EXPECT_EQ(events().size(), 2u);
  EXPECT_EQ(agent_->State.Volumes, (std::vector<std::string>{"/dev/disk4", "/dev/disk5"}));
}

// A running copy of sleep under name.
pid_t startSleep(const base::testing::TempDir& dir, const std::string& name) {
  // A copy is needed because Linux takes the process name from the file that is executed; another
  // argv[0] alone would still show as sleep.
  const std::string path = dir.Path(name);
  // copy_file fails on an existing target, so a copy already there is used again.
  if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
  const pid_t pid = ::fork();
  // The child must not return into the test. If exec fails, _exit ends it without running the exit
  // handlers inherited from the test program.
  if (pid == 0) {
    ::execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A failed fork comes back as -1, which the caller has to check. The caller also has to reap the
  // child.
  return pid;
}

// Two real children, one with a blocked name and one with a longer name that begins the same, show
// that whole names are matched. Init and the test process itself are listed under blocked names to
// show that they are spared.
TEST_F(ResponseTest, BlockedNamesEndProcessesButNeverInitOrTheAgent) {
  const pid_t blocked = startSleep(dir_, "DormirMucho");
  const pid_t longer = startSleep(dir_, "dormirmuchoMas");
  ASSERT_GT(blocked, 0);
  ASSERT_GT(longer, 0);
  // Wait until both show their new names.
  for (int i = 0; i < 200; ++i) {
    // Between fork and exec a child still bears the test program's name and watch would miss it.
    // The loop allows 200 rounds of 10 ms, about 2 seconds.
    int named = 0;
    for (const auto& process : host::Processes()) {
      if (process.PID == blocked || process.PID == longer) ++named;
    }
    // The file ends in a newline, hence starts_with. Both names fit the 15 characters Linux keeps:
    // the longer has 14.
    if (named == 2 && ReadFile("/proc/" + std::to_string(longer) + "/comm").starts_with("dormirmuchoMas") &&
        ReadFile("/proc/" + std::to_string(blocked) + "/comm").starts_with("DormirMucho")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The agent itself and init, listed under blocked names: never signalled.
  policy().Processes.Blocked = {"dormirmucho", "vantor-agent", "init"};
  // Only this test's own processes are real: the machine may run other
  // programs under these names (other tests' agents among them).
  agent_->env.processes = [blocked, longer] {
    // Real entries for the two children, so watch matches on the names the system reports,
    // followed by two made-up entries with protected PIDs.
    std::vector<host::Process> listed;
    for (auto& process : host::Processes()) {
      if (process.PID == blocked || process.PID == longer) listed.push_back(std::move(process));
    }
    listed.push_back({.PID = 1, .Name = "init"});
    listed.push_back({.PID = ::getpid(), .Name = "vantor-agent"});
    return listed;
  };
  agent_->watch(base::Context());

  // Waits at most 10 seconds, well under the 30 that sleep runs, so an ending seen here is not
  // sleep finishing by itself.
  const std::optional<int> blockedEnd = base::testing::AwaitChild(blocked, std::chrono::seconds(10));
  // With WNOHANG, 0 means the child exists and has not ended.
  EXPECT_EQ(::waitpid(longer, nullptr, WNOHANG), 0);  // a longer name is not matched
  ::kill(longer, SIGKILL);
  ::waitpid(longer, nullptr, 0);
  // Checked only after the other child has been killed and reaped, because a failed ASSERT leaves
  // the test at once and would leave that child running.
  ASSERT_TRUE(blockedEnd.has_value()) << "the blocked process was not ended";
  EXPECT_TRUE(WIFSIGNALED(*blockedEnd) && WTERMSIG(*blockedEnd) == SIGKILL);

  // One event in all: neither the longer name nor the two protected entries gave one.
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].Kind, "process.blocked");
  EXPECT_EQ(events()[0].Summary, "Proceso bloqueado: DormirMucho");
  EXPECT_EQ(events()[0].Details.at("pid"), Value::Int(blocked));
}

// Sends the same restore command in two cycles. The first comes with a policy that lists the hash
// and is refused; the second comes with one that no longer does and succeeds.
TEST(RestoreTest, RefusedWhileListedInAnyCaseThenRestoredThroughTheConsole) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto made = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;

  const std::string path = dir.Path("informe.pdf");
  const std::string content = "contenido en cuarentena";
  const std::string hash = sha256(dir, content);
  writeFile(path, content);
  // An uncommon mode, so that the check at the end shows the file's own mode came back and not a
  // default one.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Puts the file into quarantine directly, so the test needs no detection first.
  auto entry = detect::Quarantine(path, agent.quarantineDir(), hash);
  ASSERT_THAT(entry, IsOk());
  // Both commands carry these same arguments; only the policy differs between them.
  const std::string args = R"({"id":")" + entry->ID + R"("})";

  const auto& key = console.Key();
  protocol::Policy listed{.Kind = "policy", .Version = 1};
  // Listed in upper case while the entry holds lower case: the refusal works only because
  // indicators() evens out the case.
  listed.Document.IOCs.SHA256 = {upper(hash)};
  listed.Document.Devices.USBStorage = "allow";
  // Command and policy travel in the same check-in, so the refusal also shows that the policy is
  // in force before the command runs.
  console.QueueCheckin({.Commands = {testing::commandEnvelope(key, "r1", "restore_quarantine", args)},
                        .Policy = key.SealDocument(protocol::kFleetContext, listed)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
  ASSERT_EQ(agent.State.Results.size(), 1u);
  EXPECT_EQ(agent.State.Results[0],
            (protocol::Result{.ID = "r1", .OK = false, .Message = "quite el indicador de la política antes de restaurar"}));
  // The refusal came before anything was taken out, so the path is still empty and the second
  // command finds its entry.
  EXPECT_FALSE(fs::exists(path));

  protocol::Policy cleared = listed;
  cleared.Version = 2;
  cleared.Document.IOCs.SHA256 = {};
  console.QueueCheckin({.Commands = {testing::commandEnvelope(key, "r2", "restore_quarantine", args)},
                        .Policy = key.SealDocument(protocol::kFleetContext, cleared)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());
  // Earlier results may still be in the list, so only the last one is compared.
  ASSERT_FALSE(agent.State.Results.empty());
  EXPECT_EQ(agent.State.Results.back(), (protocol::Result{.ID = "r2", .OK = true, .Message = "archivo restaurado"}));
  EXPECT_EQ(ReadFile(path), content);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_uid, ::getuid());
  // The hash is remembered in lower case, the form the entry has.
  EXPECT_EQ(agent.State.Restored, std::vector<std::string>{hash});
  bool reported = false;
  for (const auto& event : agent.State.Pending) {
    // The cycles may queue other events too, so the restore is searched for by kind instead of by
    // position.
    if (event.Kind != "file.restored") continue;
    reported = true;
    EXPECT_EQ(event.Summary, "Archivo restaurado de la cuarentena: informe.pdf");
    EXPECT_EQ(event.Details.at("quarantineId").text(), entry->ID);
  }
  EXPECT_TRUE(reported);
}

// Two files with the same content get separate quarantine entries but share one hash, so the
// second restore must not add to State.Restored.
TEST_F(ResponseTest, SameContentRestoredTwiceIsRecordedOnce) {
  const std::string content = "dos copias";
  const std::string hash = sha256(dir_, content);
  std::vector<std::string> ids;
  for (const std::string name : {"a.txt", "b.txt"}) {
    writeFile(dir_.Path(name), content);
    auto entry = detect::Quarantine(dir_.Path(name), agent_->quarantineDir(), hash);
    ASSERT_THAT(entry, IsOk());
    ids.push_back(entry->ID);
  }
  for (const auto& id : ids) EXPECT_THAT(agent_->restore(id), IsOk());
  EXPECT_EQ(agent_->State.Restored, std::vector<std::string>{hash});
  EXPECT_EQ(ReadFile(dir_.Path("b.txt")), content);
  // The first restore took the entry out, so the same id now fails.
  EXPECT_FALSE(agent_->restore(ids[0]).has_value());  // gone from the quarantine
}

TEST_F(ResponseTest, OnAccessFindingsBecomeEvents) {
  // Path and hash are the same in every finding, so the keys kept in seen differ only by reason
  // and by blocked.
  const auto finding = [](std::string reason, bool blocked) {
    return onaccess::Finding{.Path = "/Applications/Raro.app/raro",
                             .SHA256 = std::string(64, 'c'),
                             .PID = 321,
                             .Process = "launchd",
                             .Reason = std::move(reason),
                             .Blocked = blocked,
                             .Verdict = "malicious",
                             .Score = 90,
                             .Rules = {"r1", "r2"}};
  };
  struct Case {
    onaccess::Finding finding;
    std::string kind, severity, summary;  // kind empty: nothing
  };
  // Order matters, since one agent handles all the rows. The second unblocked "app" and "engine"
  // are repeats and give nothing, while the blocked ones that follow count as new. "hash" is not a
  // reason handleFinding names, so it takes the final branch and becomes ioc.match.
  const std::vector<Case> cases = {
      {finding("app", false), "application.audit", "low", "Programa fuera de la lista permitida: raro"},
      {finding("app", false), "", "", ""},
      {finding("app", true), "application.blocked", "medium", "Programa no permitido bloqueado: raro"},
      {finding("process", true), "process.blocked", "high", "Ejecución bloqueada: raro"},
      {finding("engine", false), "engine.detection", "high", "Archivo malicioso por análisis: raro"},
      {finding("engine", false), "", "", ""},
      {finding("engine", true), "engine.detection", "high", "Ejecución bloqueada por análisis: raro"},
      {finding("hash", false), "ioc.match", "high", "Archivo con indicador conocido: raro"},
      {finding("hash", true), "ioc.match", "high", "Acceso bloqueado a archivo con indicador conocido: raro"},
      {finding("degraded", false), "module.error", "medium", "El guardián no pudo aplicar la política"},
      {finding("stopped", false), "module.error", "high", "El análisis al acceso se detuvo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.finding.Reason + (c.finding.Blocked ? " blocked" : ""));
    const size_t before = agent_->State.Pending.size();
    agent_->handleFinding(base::Context(), c.finding);
    // An empty kind stands for a repeat: the queue must not grow.
    if (c.kind.empty()) {
      EXPECT_EQ(agent_->State.Pending.size(), before);
      continue;
    }
    // Must stop the test on failure, or back() below could be an event from an earlier row.
    ASSERT_EQ(agent_->State.Pending.size(), before + 1);
    const protocol::Event& event = agent_->State.Pending.back();
    EXPECT_EQ(event.Kind, c.kind);
    EXPECT_EQ(event.Severity, c.severity);
    EXPECT_EQ(event.Summary, c.summary);
    if (c.kind == "module.error") {
      // For the two module errors the finding's Path holds the error text.
      EXPECT_EQ(event.Details.at("error").text(), c.finding.Path);
    } else {
      EXPECT_EQ(event.Details.at("pid"), Value::Int(321));
      EXPECT_EQ(event.Details.at("blocked"), Value::Bool(c.finding.Blocked));
      // Only the event for a blocked process goes out without a hash.
      EXPECT_EQ(event.Details.contains("sha256"), c.finding.Reason != "process");
    }
  }
  // Set by the last row, "stopped"; the module text keeps that finding's Path as the error.
  EXPECT_TRUE(agent_->guardLost);
  EXPECT_EQ(agent_->modules().at("onaccess"), "error: /Applications/Raro.app/raro");
}

// Scores do not decide: 95 on a system path stays at medium because of the path, and 60 in /tmp
// because the verdict is only suspicious.
TEST(EngineEventTest, SystemFilesAreOnlyForReview) {
  const protocol::Event system = engineEvent("/usr/bin/herramienta", "ab", "malicious", 95, {}, {"r1"});
  EXPECT_EQ(system.Severity, "medium");
  EXPECT_EQ(system.Summary, "Archivo del sistema para revisar: herramienta");
  const protocol::Event suspicious = engineEvent("/tmp/x.sh", "ab", "suspicious", 60, {}, {});
  EXPECT_EQ(suspicious.Severity, "medium");
  EXPECT_EQ(suspicious.Summary, "Archivo sospechoso: x.sh");
  EXPECT_EQ(suspicious.Details.at("score"), Value::Int(60));
  // Without rules the key is present and holds an empty array.
  EXPECT_EQ(suspicious.Details.at("rules"), Value::MakeArray());
}

// A policy cannot turn the hash of a critical system file into an indicator, not even written in
// upper case; other hashes come back in lower case.
TEST_F(ResponseTest, ProtectedHashesAreNoIndicatorsInAnyCase) {
  const std::set<std::string> guarded = agent_->protectedHashes();
  // The hashes come from files of the machine running the test, so there is nothing to check where
  // none can be read.
  if (guarded.empty()) GTEST_SKIP() << "no critical system file is readable here";
  const std::string critical = *guarded.begin();
  const std::string other = std::string(64, 'd');
  policy().IOCs.SHA256 = {upper(critical), upper(other)};
  EXPECT_EQ(agent_->indicators(), std::vector<std::string>{other});
}

TEST_F(ResponseTest, GuardRefusesProtectedIndicatorsAtEveryApplication) {
  const std::set<std::string> guarded = agent_->protectedHashes();
  if (guarded.empty()) GTEST_SKIP() << "no critical system file is readable here";
  const std::string critical = *guarded.begin();
  policy().IOCs.SHA256 = {upper(critical), std::string(64, 'e')};
  // The refusal is not remembered: each syncGuard reports it again, giving one event after the
  // first round and two after the second.
  for (int i = 1; i <= 2; ++i) {
    agent_->syncGuard();
    ASSERT_EQ(events().size(), static_cast<size_t>(i));
    EXPECT_EQ(events().back().Kind, "policy.ignored_indicator");
    EXPECT_EQ(events().back().Summary, "Indicador ignorado: coincide con un binario crítico del sistema");
    EXPECT_EQ(events().back().Details.at("sha256").text(), critical);
  }
  // The scanner gets the remaining indicator, so one refused hash does not discard the rest of the
  // list.
  EXPECT_EQ(agent_->scanner->Rules()->hashes, std::set<std::string>{std::string(64, 'e')});
}

// The same agent goes through all rows, so each syncGuard must replace both texts left by the row
// before.
TEST_F(ResponseTest, OnAccessAndApplicationTexts) {
  struct Case {
    std::string onAccess, apps;
    bool live;
    std::string onaccessText, appsText;
  };
  // Application control depends on the on-access mode: when that is "off" or empty, "enforce" and
  // "audit" both show as without effect. An empty application mode is simply off.
  const std::vector<Case> cases = {
      {"exec", "enforce", true, "no disponible en esta plataforma", "activo: enforce"},
      {"exec", "", false, "simulado", "apagado"},
      {"off", "enforce", true, "apagado", "sin efecto: necesita el análisis al acceso"},
      {"", "audit", true, "apagado", "sin efecto: necesita el análisis al acceso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.onAccess + "/" + c.apps);
    policy().OnAccess.Mode = c.onAccess;
    policy().Applications.Mode = c.apps;
    agent_->setLive(c.live);
    agent_->syncGuard();
    EXPECT_EQ(agent_->modules().at("onaccess"), c.onaccessText);
    EXPECT_EQ(agent_->modules().at("applications"), c.appsText);
  }
  // With a DryRunner the text is "simulado" even though the agent is live, where the scripted
  // runner in the first row gave the unavailable text.
  auto dry = testing::offlineAgent(dir_, std::make_shared<enforce::DryRunner>(), "linux");
  dry->State.Policy = agent_->State.Policy;
  // Set again because the last row left the copied policy with an empty mode, which would show as
  // off.
  dry->State.Policy->Document.OnAccess.Mode = "exec";
  dry->setLive(true);
  dry->syncGuard();
  EXPECT_EQ(dry->modules().at("onaccess"), "simulado");
}

}  // namespace
}  // namespace agent
