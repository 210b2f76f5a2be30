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

std::string sha256Of(const std::string& path) {
  return base::testing::RunTool({"sha256sum", path}).out.substr(0, 64);
}

TEST(ScanDueTest, WindowsAndIntervals) {
  std::optional<base::testing::ScopedEnv> zone(std::in_place, "TZ", "UTC");
  ::tzset();
  const auto at = [](int hour) { return base::Time::Unix(1'780'000'000 / 86400 * 86400 + hour * 3600); };
  struct Case {
    std::string name;
    int64_t interval, start, end;
    int hour;
    int64_t minutesSince;
    bool due;
  };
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
    const base::Time last = now.Add(-std::chrono::duration_cast<base::Duration>(std::chrono::minutes(c.minutesSince)));
    EXPECT_EQ(scanDue(last, now, document), c.due);
  }
  zone.reset();
  ::tzset();
}

TEST(ScanMessageTest, Texts) {
  scanDone done{.events = {protocol::Event{}}, .scanned = 12, .skipped = 1, .excluded = 3, .with = {"2 indicadores"}};
  EXPECT_EQ(scanMessage(done).first,
            "12 archivos analizados, 1 sin leer, 3 excluidos, 1 coincidencias; con 2 indicadores; sin firmas ClamAV");
  EXPECT_TRUE(scanMessage(done).second);
  done.with = {"2 indicadores", "firmas ClamAV"};
  EXPECT_EQ(scanMessage(done).first,
            "12 archivos analizados, 1 sin leer, 3 excluidos, 1 coincidencias; con 2 indicadores, firmas ClamAV");
  done.with.clear();
  EXPECT_EQ(scanMessage(done).first, "no analizado: sin indicadores, motor ni firmas (12 archivos recorridos)");
  EXPECT_FALSE(scanMessage(done).second);
}

protocol::Command scanCommand(const std::string& id, const std::string& path) {
  return protocol::Command{.Kind = "command", .ID = id, .AgentID = "agent-1", .Type = "scan_path",
                           .Args = {R"({"path":")" + path + R"("})"}};
}

TEST(ScanQueueTest, EightWaitBehindTheRunningOne) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
  agent->State.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  agent->State.Policy->Document.IOCs.SHA256 = {std::string(64, 'a')};
  dir.Write("tree/a.txt", "a");
  agent->setLive(true);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(agent->execute(base::Context(), scanCommand("s" + std::to_string(i), dir.Path("tree"))),
              protocol::Result{});
  }
  EXPECT_EQ(agent->execute(base::Context(), scanCommand("s9", dir.Path("tree"))),
            (protocol::Result{.ID = "s9", .OK = false, .Message = "hay demasiados escaneos en espera"}));
  EXPECT_EQ(agent->State.Scanning.size(), 9u);

  while (agent->scanning) {
    auto done = agent->scans.Recv();
    ASSERT_TRUE(done.has_value());
    agent->finishScan(base::Context(), std::move(**done));
  }
  ASSERT_EQ(agent->State.Results.size(), 9u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(agent->State.Results[i],
              (protocol::Result{.ID = "s" + std::to_string(i),
                                .OK = true,
                                .Message = "1 archivos analizados, 0 sin leer, 0 excluidos, 0 coincidencias; con 1 "
                                           "indicadores; sin firmas ClamAV"}));
  }
  EXPECT_TRUE(agent->State.Scanning.empty());
}

protocol::Envelope signedScan(const testconsole::Signer& signer, const std::string& id, const std::string& path) {
  protocol::Command command = scanCommand(id, path);
  command.ExpiresAt = base::Time::Now().Add(std::chrono::hours(1)).UTC();
  return signer.SealDocument(protocol::kFleetContext, command);
}

TEST(ScanConsoleTest, UpperCaseIndicatorQuarantinedAndExcludedFolderCounted) {
  testconsole::Console console({.tls = false, .names = {"localhost"}});
  base::testing::TempDir dir;
  auto made = testing::consoleAgent(console, dir, std::make_shared<enforce::testing::ScriptedRunner>());
  ASSERT_NE(made, nullptr);
  Agent& agent = *made;
  agent.env.removableVolumes = [] { return std::vector<std::string>{}; };

  const std::string bad = dir.Write("tree/sub/malo.exe", "carga maliciosa");
  dir.Write("tree/bueno.txt", "nada");
  dir.Write("skip/a.tmp", "1");
  dir.Write("skip/b.tmp", "2");
  const std::string hash = sha256Of(bad);

  protocol::Policy policy{.Kind = "policy", .Version = 1};
  policy.Document.IOCs.SHA256 = {upper(hash)};
  policy.Document.Scan.Quarantine = true;
  policy.Document.Exclusions.Paths = {"*.tmp"};
  policy.Document.Devices.USBStorage = "allow";
  const auto& key = console.Key();
  console.QueueCheckin({.Commands = {signedScan(key, "s1", dir.Path("tree")), signedScan(key, "s2", dir.Path("skip"))},
                        .Policy = key.SealDocument(protocol::kFleetContext, policy)});
  ASSERT_THAT(agent.Cycle(base::Context()), IsOk());

  ASSERT_EQ(agent.State.Results.size(), 2u);
  EXPECT_EQ(agent.State.Results[0],
            (protocol::Result{.ID = "s1",
                              .OK = true,
                              .Message = "2 archivos analizados, 0 sin leer, 0 excluidos, 1 coincidencias; con 1 "
                                         "indicadores; sin firmas ClamAV"}));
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
  auto entry = detect::Inspect(match->Details.at("quarantineId").text(), agent.quarantineDir());
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->Path, bad);
  EXPECT_EQ(entry->SHA256, hash);
}

TEST(ScheduledScanTest, RunsWhenDueAndCarriesKeysWhileTheGenerationHolds) {
  base::testing::TempDir dir;
  auto agent = testing::offlineAgent(dir, std::make_shared<enforce::testing::ScriptedRunner>(), "linux");
  agent->env.removableVolumes = [] { return std::vector<std::string>{}; };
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
  agent->State.ScanAt = base::Time();
  agent->watch(base::Context());
  ASSERT_EQ(agent->State.Pending.size(), 1u);
  EXPECT_EQ(agent->State.Pending[0].Summary, "Escaneo programado: 1 archivos, 0 coincidencias");
  agent->watch(base::Context());  // not due again within the hour
  EXPECT_EQ(agent->State.Pending.size(), 1u);

  scanDone done{.job = {.seen = {"/x|1"}, .scheduled = true, .clamGen = 1}};
  agent->clamGen = 2;
  agent->finishScan(base::Context(), done);
  EXPECT_FALSE(agent->seen.contains("/x|1"));
  agent->clamGen = 1;
  agent->finishScan(base::Context(), done);
  EXPECT_TRUE(agent->seen.contains("/x|1"));
}

}  // namespace
}  // namespace agent
