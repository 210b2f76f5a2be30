// Scan jobs: the queue, the schedule, the result texts and whole scans
// ordered by the test console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>

#include "internal/agent/agent_testing.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"
#include "internal/detect/quarantine.h"
#include "internal/enforce/enforce_testing.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;
using testing::upper;

// Takes the hash from the sha256sum tool, so expected values do not depend on the agent's own
// hashing. The output begins with 64 hex digits, followed by the file name, which the cut drops.
std::string sha256Of(const std::string& path) {
  return base::testing::RunTool({"sha256sum", path}).out.substr(0, 64);
}

// Each case puts now at a full hour and the last scan some minutes before it, then asks scanDue.
// Hours are read on a UTC clock, which makes the table independent of the machine's zone.
TEST(ScanDueTest, WindowsAndIntervals) {
  // Held in an optional so that it can be ended by hand before the second tzset; the C library
  // picks up a changed TZ for certain only when tzset runs.
  std::optional<base::testing::ScopedEnv> zone(std::in_place, "TZ", "UTC");
  ::tzset();
  // The integer division drops the time of day: 1780000000 / 86400 is 20601, and 20601 * 86400 is
  // 1779926400, a midnight in UTC. Adding 23 * 3600 then gives 23:00 of that day.
  const auto at = [](int hour) { return base::Time::Unix(1'780'000'000 / 86400 * 86400 + hour * 3600); };
  struct Case {
    std::string name;
    int64_t interval, start, end;
    int hour;
    int64_t minutesSince;
    bool due;
  };
  // A window of 22 to 6 crosses midnight, so 23 and 5 are inside and 12 is outside. The start hour
  // counts and the end hour does not: with 8 to 18, hour 8 is due and hour 18 is not. Equal hours
  // mean no window. An interval is met at exactly its length, 60 of 60 minutes, but not at 59.
  // Interval 0 is due at once, even at 12 with a window of 22 to 6.
  const std::vector<Case> cases = {
      {"no interval", 0, 22, 6, 12, 0, true},
      {"late evening", 60, 22, 6, 23, 61, true},
      {"early morning", 60, 22, 6, 5, 61, true},
      {"midday outside", 60, 22, 6, 12, 61, false},
      {"too soon", 60, 22, 6, 23, 59, false},
      {"no window", 60, 9, 9, 3, 60, true},
      {"day window inside", 30, 8, 18, 8, 45, true},
      {"day window end", 30, 8, 18, 18, 45, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::PolicyDocument document;
    document.Scan = {.IntervalMinutes = c.interval, .StartHour = c.start, .EndHour = c.end};
    const base::Time now = at(c.hour);
    // For the early morning case, 61 minutes before 05:00 puts the last scan at 03:59.
    const base::Time last = now.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::minutes(c.minutesSince)));
    EXPECT_EQ(scanDue(last, now, document), c.due);
  }
  zone.reset();
  ::tzset();
}

TEST(ScanMessageTest, Texts) {
  // The single empty event is what the text counts as "1 coincidencias"; the other numbers come
  // from their own fields.
  scanDone done{.events = {protocol::Event{}}, .scanned = 12, .skipped = 1, .excluded = 3, .with = {"2 indicadores"}};
  EXPECT_EQ(scanMessage(done).first,
            "12 archivos analizados, 1 sin leer, 3 excluidos, 1 coincidencias; con 2 indicadores; sin firmas ClamAV");
  EXPECT_TRUE(scanMessage(done).second);
  // The names are joined with commas, and the closing "sin firmas ClamAV" goes away once the
  // signatures are among them.
  done.with = {"2 indicadores", "firmas ClamAV"};
  EXPECT_EQ(scanMessage(done).first,
            "12 archivos analizados, 1 sin leer, 3 excluidos, 1 coincidencias; con 2 indicadores, firmas ClamAV");
  // With nothing to judge by, the job is reported as failed although 12 files were walked, so that
  // an empty scan cannot pass for a good one.
  done.with.clear();
  EXPECT_EQ(scanMessage(done).first, "no analizado: sin indicadores, motor ni firmas (12 archivos recorridos)");
  EXPECT_FALSE(scanMessage(done).second);
}

// The path goes into the JSON text as it is, without escaping, so callers must pass paths that
// hold no quotes or backslashes.
protocol::Command scanCommand(const std::string& id, const std::string& path) {
  return protocol::Command{.Kind = "command", .ID = id, .AgentID = "agent-1", .Type = "scan_path",
                           .Args = {R"({"path":")" + path + R"("})"}};
}

// Ten commands arrive before any scan is finished: one runs, eight wait and the tenth is refused.
// An accepted command answers with an empty Result, because its real one is stored when its scan
// finishes.
TEST(ScanQueueTest, EightWaitBehindTheRunningOne) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
  agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent->State.Policy->Document.IOCs.SHA256 = {std::string(64, 'a')};
  dir.Write("tree/a.txt", "a");
  // Once live, a started scan hands its outcome over through agent->scans, and finishScan must be
  // called to record it. The tests that leave this out find the outcome as soon as the starting
  // call returns.
  agent->setLive(true);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(agent->execute(base::Context(), scanCommand("s" + std::to_string(i), dir.Path("tree"))),
              protocol::Result{});
  }
  EXPECT_EQ(agent->execute(base::Context(), scanCommand("s9", dir.Path("tree"))),
            (protocol::Result{.ID = "s9", .OK = false, .Message = "hay demasiados escaneos en espera"}));
  // Scanning holds the running job as well as the waiting ones, hence 9 and not 8; the refused s9
  // leaves no trace in it.
  EXPECT_EQ(agent->State.Scanning.size(), 9u);

  // Plays the part of the agent's main loop. Finishing one job starts the next in the queue, so
  // scanning stays set until the ninth is done. The assertion ends the test if the channel closes
  // early, where the loop would otherwise read an empty value.
  while (agent->scanning) {
    auto done = agent->scans.Recv();
    ASSERT_TRUE(done.has_value());
    agent->finishScan(base::Context(), std::move(**done));
  }
  ASSERT_EQ(agent->State.Results.size(), 9u);
  // Results keep the order in which the commands came. The one indicator, 64 times 'a', matches no
  // file here, so every job counts one file and no match.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(agent->State.Results[i],
              (protocol::Result{.ID = "s" + std::to_string(i),
                                .OK = true,
                                .Message = "1 archivos analizados, 0 sin leer, 0 excluidos, 0 coincidencias; con 1 "
                                           "indicadores; sin firmas ClamAV"}));
  }
  EXPECT_TRUE(agent->State.Scanning.empty());
}

// Sealed under the same fleet context as the policy, and valid for an hour so that it cannot
// expire during a test.
protocol::Envelope signedScan(const testconsole::Signer& signer, const std::string& id, const std::string& path) {
  protocol::Command command = scanCommand(id, path);
  command.ExpiresAt = base::Time::Now().Add(std::chrono::hours(1)).UTC();
  return signer.SealDocument(protocol::kFleetContext, command);
}

// Runs the whole path from a signed check-in to the quarantine folder: one cycle takes in the
// policy and two scans, and the test then reads results, events and the stored entry.
TEST(ScanConsoleTest, UpperCaseIndicatorQuarantinedAndExcludedFolderCounted) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto made = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;

  const std::string bad = dir.Write("tree/sub/malo.exe", "carga maliciosa");
  dir.Write("tree/bueno.txt", "nada");
  dir.Write("skip/a.tmp", "1");
  dir.Write("skip/b.tmp", "2");
  const std::string hash = sha256Of(bad);

  protocol::Policy policy{.Kind = "policy", .Version = 1};
  // sha256sum prints lower case, so a match here proves that indicators are compared without
  // regard to case.
  policy.Document.IOCs.SHA256 = {upper(hash)};
  policy.Document.Scan.Quarantine = true;
  policy.Document.Exclusions.Paths = {"*.tmp"};
  policy.Document.Devices.USBStorage = "allow";
  const auto& key = console.Key();
  // Policy and commands travel in the same check-in. Both results name one indicator, which holds
  // only if the policy is in force before the scans run.
  console.QueueCheckin({.Commands = {signedScan(key, "s1", dir.Path("tree")), signedScan(key, "s2", dir.Path("skip"))},
                        .Policy = key.SealDocument(protocol::kFleetContext, policy)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());

  ASSERT_EQ(agent.State.Results.size(), 2u);
  EXPECT_EQ(agent.State.Results[0],
            (protocol::Result{.ID = "s1",
                              .OK = true,
                              .Message = "2 archivos analizados, 0 sin leer, 0 excluidos, 1 coincidencias; con 1 "
                                         "indicadores; sin firmas ClamAV"}));
  // Excluded files are counted apart and not as analysed: both .tmp files land in the third number
  // and the first stays 0.
  EXPECT_EQ(agent.State.Results[1],
            (protocol::Result{.ID = "s2",
                              .OK = true,
                              .Message = "0 archivos analizados, 0 sin leer, 2 excluidos, 0 coincidencias; con 1 "
                                         "indicadores; sin firmas ClamAV"}));
  EXPECT_FALSE(fs::exists(bad));
  const protocol::Event* match = nullptr;
  for (const auto& event : agent.State.Pending) {
    if (event.Kind == "ioc.match") match = &event;
  }
  ASSERT_NE(match, nullptr);
  EXPECT_EQ(match->Summary, "Archivo con indicador conocido: malo.exe (en cuarentena)");
  EXPECT_EQ(match->Details.at("origin").text(), "scan");
  // The event's quarantineId must lead back to an entry that keeps the original path and hash.
  auto entry = detect::Inspect(match->Details.at("quarantineId").text(), agent.quarantineDir());
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->Path, bad);
  EXPECT_EQ(entry->SHA256, hash);
}

// Calls watch by hand in place of the agent's timer, then feeds finishScan a made-up outcome to
// check which seen keys are kept.
TEST(ScheduledScanTest, RunsWhenDueAndCarriesKeysWhileTheGenerationHolds) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
  dir.Write("tree/a.txt", "a");
  agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  auto& document = agent->State.Policy->Document;
  document.IOCs.SHA256 = {std::string(64, 'b')};
  document.Scan.Paths = {dir.Path("tree")};
  document.Devices.USBStorage = "allow";

  agent->watch(base::Context());  // IntervalMinutes 0: due at every pass, no event
  EXPECT_FALSE(agent->scheduledScan);
  EXPECT_FALSE(agent->State.ScanAt.IsZero());
  EXPECT_EQ(agent->modules().at("scan"), "activo, 0 excluidos");
  EXPECT_TRUE(agent->State.Pending.empty());
  EXPECT_TRUE(agent->seen.empty());  // nothing judged: no engine

  document.Scan.IntervalMinutes = 60;
  // The first pass has just set ScanAt, so without this reset the 60-minute interval would hold
  // back the next scan.
  agent->State.ScanAt = base::Time();
  agent->watch(base::Context());
  // With an interval set, a scheduled scan leaves one summary event even when nothing matched.
  ASSERT_EQ(agent->State.Pending.size(), 1u);
  EXPECT_EQ(agent->State.Pending[0].Summary, "Escaneo programado: 1 archivos, 0 coincidencias");
  agent->watch(base::Context());  // not due again within the hour
  EXPECT_EQ(agent->State.Pending.size(), 1u);

  // Seen keys are worth keeping only for the signature generation they were judged under. The job
  // carries generation 1: while the agent is at 2 its key is dropped, and back at 1 it is kept.
  // The outcome is passed without a move so that it can be finished twice.
  scanDone done{.job = {.seen = {"/x|1"}, .scheduled = true, .clamGen = 1}};
  agent->clamGen = 2;
  agent->finishScan(base::Context(), done);
  EXPECT_FALSE(agent->seen.contains("/x|1"));
  agent->clamGen = 1;
  agent->finishScan(base::Context(), done);
  EXPECT_TRUE(agent->seen.contains("/x|1"));
}


// Files of the engine's own tests: one its rules judge malicious, one suspicious.
const std::string kEngineTestdata = std::string(TESTDATA_DIR) + "/../../engine/testdata";
// Needs kEngineTestdata to stay above it, since the strings of one file are initialised in the
// order of their definitions.
const std::string kMalicious = kEngineTestdata + "/pe/clamav/clam-upx.exe";
const std::string kSuspicious = kEngineTestdata + "/pdf/launch.pdf";

// Gives the first event of that kind, or null. The pointer goes into the list itself, so look it
// up again after the list changes.
const protocol::Event* findKind(const base::Slice<protocol::Event>& events, const std::string& kind) {
  for (const auto& event : events) {
    if (event.Kind == kind) return &event;
  }
  return nullptr;
}

TEST(ScanEngineTest, EnforceQuarantinesThroughTheConsoleReportOnlyReports) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto made = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;
  const std::string bad = dir.Path("tree/upx.exe");
  fs::create_directories(dir.Path("tree"));
  // A copy is scanned because quarantine takes the file away; the test data must survive.
  fs::copy_file(kMalicious, bad);
  dir.Write("tree/nota.txt", "nada que ver");

  protocol::Policy policy{.Kind = "policy", .Version = 1};
  policy.Document.Engine.Mode = "enforce";
  policy.Document.Scan.Quarantine = true;
  policy.Document.Devices.USBStorage = "allow";
  const auto& key = console.Key();
  console.QueueCheckin({.Commands = {signedScan(key, "s1", dir.Path("tree"))},
                        .Policy = key.SealDocument(protocol::kFleetContext, policy)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());

  ASSERT_NE(agent.detector, nullptr);
  const std::string rules = agent.detector->RulesVersion();
  ASSERT_EQ(agent.State.Results.size(), 1u);
  EXPECT_EQ(agent.State.Results[0],
            (protocol::Result{.ID = "s1",
                              .OK = true,
                              .Message = "2 archivos analizados, 0 sin leer, 0 excluidos, 1 coincidencias; con motor "
                                         "de reglas " + rules + "; sin firmas ClamAV"}));
  const protocol::Event* found = findKind(agent.State.Pending, "engine.detection");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Severity, "high");
  EXPECT_EQ(found->Technique, "T1204.002");
  EXPECT_EQ(found->Summary, "Archivo malicioso por análisis: upx.exe (en cuarentena)");
  EXPECT_EQ(found->Details.at("verdict").text(), "malicious");
  EXPECT_EQ(found->Details.at("partial"), base::json::Value::Bool(false));
  EXPECT_EQ(found->Details.at("origin").text(), "scan");
  // Hashed from the source file, since the scanned copy is already gone.
  EXPECT_EQ(found->Details.at("sha256").text(), sha256Of(kMalicious));
  EXPECT_EQ(found->Details.at("ml").type(), base::json::Value::Type::Object);
  EXPECT_THAT(found->Details.at("rules").array(), ::testing::Contains(base::json::Value::String("SVHE-PE-UPX")));
  EXPECT_TRUE(found->Details.contains("quarantineId"));
  EXPECT_FALSE(fs::exists(bad));

  // Without this, findKind would return the event of the first scan and the report-mode checks
  // would look at the wrong one.
  agent.State.Pending.clear();
  agent.State.Policy->Document.Engine.Mode = "report";
  fs::copy_file(kMalicious, bad);
  // The agent is not live here, so the scan is finished and its events are pending when startScan
  // returns.
  ASSERT_TRUE(agent.startScan(base::Context(), scanJob{.paths = {dir.Path("tree")}}));
  found = findKind(agent.State.Pending, "engine.detection");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Severity, "high");
  EXPECT_EQ(found->Summary, "Archivo malicioso por análisis: upx.exe");
  EXPECT_FALSE(found->Details.contains("quarantineId"));
  EXPECT_TRUE(fs::exists(bad));
}

// Gives each test an agent in report mode with its engine synced, and one malicious and one
// suspicious file to judge without running a scan.
class InspectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
    agent_->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
    agent_->State.Policy->Document.Engine.Mode = "report";
    agent_->syncEngine();
    fs::copy_file(kMalicious, dir_.Path("upx.exe"));
    fs::copy_file(kSuspicious, dir_.Path("launch.pdf"));
  }
  // Asks for a new inspector at every call, so changes to the policy, the restored list or the
  // hooks count at once. No judge and no finding both give nullopt; tests that must tell them
  // apart call inspector directly.
  std::optional<protocol::Event> judge(const std::string& name) {
    const detect::Judge judge = agent_->inspector(false);
    if (!judge) return std::nullopt;
    const std::string path = dir_.Path(name);
    return judge(path, sha256Of(path));
  }

  base::testing::TempDir dir_;
  std::unique_ptr<Agent> agent_;
};

// The first check proves that the file is reported by default. Each exception is then set alone
// and undone before the next, so every silence has a single cause.
TEST_F(InspectorTest, RestoredProtectedAndTrustedFilesAreNeverReported) {
  ASSERT_TRUE(judge("upx.exe").has_value());
  agent_->State.Restored = {sha256Of(dir_.Path("upx.exe"))};
  EXPECT_FALSE(judge("upx.exe").has_value());
  agent_->State.Restored.clear();

  agent_->trusted = [](const std::string&) { return true; };
  EXPECT_FALSE(judge("upx.exe").has_value());
  agent_->trusted = [](const std::string&) { return false; };

  agent_->State.Policy->Document.Engine.Mode = "off";
  EXPECT_FALSE(agent_->inspector(false));
  // Back to report mode, so that only the missing detector can explain the empty judge.
  agent_->State.Policy->Document.Engine.Mode = "report";
  agent_->detector.reset();
  EXPECT_FALSE(agent_->inspector(false));  // neither an engine nor signatures
}

TEST_F(InspectorTest, SuspiciousSignedProgramsAreInformational) {
  auto plain = judge("launch.pdf");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Severity, "medium");
  EXPECT_EQ(plain->Summary, "Archivo sospechoso: launch.pdf");
  EXPECT_FALSE(plain->Details.contains("ml"));  // no model scored it

  // Naming a publisher is enough to make the file count as signed: the same verdict drops from
  // medium to info and gets another summary, while the kind stays.
  agent_->publisher = [](const std::string&) { return std::string("Firma Ejemplo SA"); };
  auto signedOne = judge("launch.pdf");
  ASSERT_TRUE(signedOne.has_value());
  EXPECT_EQ(signedOne->Kind, "engine.detection");
  EXPECT_EQ(signedOne->Severity, "info");
  EXPECT_EQ(signedOne->Summary, "Programa firmado con indicios sospechosos: launch.pdf");
  EXPECT_EQ(signedOne->Details.at("signed"), base::json::Value::Bool(true));
  EXPECT_EQ(signedOne->Details.at("publisher").text(), "Firma Ejemplo SA");
  // A malicious verdict stays what it is, signed or not.
  EXPECT_EQ(judge("upx.exe")->Severity, "high");
}

// Verdicts are built by hand and given straight to handleScanEvent, so each condition for
// quarantine can fail alone. The one that meets them all comes last, because it removes the file
// the others refer to.
TEST_F(InspectorTest, OnlyCompleteMaliciousVerdictsOutsideSystemFoldersAreActedOn) {
  auto& document = agent_->State.Policy->Document;
  document.Scan.Quarantine = true;
  document.Engine.Mode = "enforce";
  const std::string hash = sha256Of(dir_.Path("upx.exe"));
  const auto verdict = [&](const std::string& path, const std::string& word, bool partial) {
    return engineEvent(path, hash, word, 70, {{"partial", base::json::Value::Bool(partial)}}, {"r"});
  };
  agent_->handleScanEvent(base::Context(), verdict("/usr/bin/herramienta", "malicious", false));
  agent_->handleScanEvent(base::Context(), verdict(dir_.Path("upx.exe"), "malicious", true));
  agent_->handleScanEvent(base::Context(), verdict(dir_.Path("upx.exe"), "suspicious", false));
  document.Engine.Mode = "report";
  agent_->handleScanEvent(base::Context(), verdict(dir_.Path("upx.exe"), "malicious", false));
  document.Engine.Mode = "enforce";
  agent_->handleScanEvent(base::Context(), verdict(dir_.Path("upx.exe"), "malicious", false));

  const auto& events = agent_->State.Pending;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Severity, "medium");
  EXPECT_EQ(events[0].Summary, "Archivo del sistema para revisar: herramienta");
  // Checking for quarantineError too shows that no quarantine was tried, not merely that one
  // failed.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(events[i].Details.contains("quarantineId")) << i;
    EXPECT_FALSE(events[i].Details.contains("quarantineError")) << i;
  }
  EXPECT_EQ(events[4].Summary, "Archivo malicioso por análisis: upx.exe (en cuarentena)");
  EXPECT_FALSE(fs::exists(dir_.Path("upx.exe")));
}

// Scans the same tree with one worker and with four, and expects equal events in equal order,
// equal keys and equal texts.
TEST_F(InspectorTest, AllCoresGiveWhatOneTaskGives) {
  for (int i = 0; i < 12; ++i) {
    const std::string sub = dir_.Path("tree/d" + std::to_string(i % 3));
    fs::create_directories(sub);
    // Even numbers are malicious and odd ones suspicious, spread over three folders, so d1 holds
    // f1, f4, f7 and f10. These 12 copies give 12 findings.
    fs::copy_file(i % 2 == 0 ? kMalicious : kSuspicious, sub + "/f" + std::to_string(i));
    dir_.Write("tree/d" + std::to_string(i % 3) + "/t" + std::to_string(i) + ".txt", "texto " + std::to_string(i));
  }
  // Each text file has its own content, so this hash matches t0.txt alone and adds the thirteenth
  // event.
  agent_->State.Policy->Document.IOCs.SHA256 = {upper(sha256Of(dir_.Path("tree/d0/t0.txt")))};
  const auto scan = [&](int workers) {
    agent_->scanWorkers = workers;
    // Calls runScan without finishScan, so the keys of the first run are not carried into the
    // second.
    return agent_->runScan(scanJob{.paths = {dir_.Path("tree"), dir_.Path("tree/d1")}});
  };
  const scanDone one = scan(1);
  const scanDone many = scan(4);
  EXPECT_EQ(one.events.size(), 12u + 1u);  // d1 walked again: the same keys, not judged again
  ASSERT_EQ(many.events.size(), one.events.size());
  for (size_t i = 0; i < one.events.size(); ++i) {
    EXPECT_EQ(many.events[i].Summary, one.events[i].Summary) << i;
    EXPECT_EQ(base::json::Marshal(many.events[i].Details), base::json::Marshal(one.events[i].Details)) << i;
  }
  EXPECT_EQ(many.scanned, one.scanned);
  EXPECT_EQ(many.job.seen, one.job.seen);
  EXPECT_EQ(scanMessage(many), scanMessage(one));
}

// The path must start with a drive letter, of any drive, and lie below a known folder. Case and
// the kind of slash do not matter. A ".." part is refused, and folder names must match whole, so
// qemu-gax does not pass for qemu-ga.
TEST(GuestToolTest, FoldersOfVirtualMachineTools) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"C:\\Program Files\\VMware\\VMware Tools\\vmtoolsd.exe", true},
      {"c:/program files/qemu-ga/qemu-ga.exe", true},
      {"D:\\PROGRAM FILES\\Oracle\\VirtualBox Guest Additions\\VBoxTray.exe", true},
      {"C:\\Program Files\\virtio-win\\x.sys", true},
      {"C:\\Program Files\\qemu-ga", false},  // the folder itself
      {"C:\\Program Files\\qemu-ga\\..\\Malo\\x.exe", false},
      {"C:\\Program Files\\qemu-gax\\x.exe", false},
      {"\\Program Files\\qemu-ga\\x.exe", false},
      {"/Applications/VMware Tools/x", false},
      {"C:", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(guestTool(path), want) << path;
}

}  // namespace
}  // namespace agent
