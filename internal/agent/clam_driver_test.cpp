#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_testing.h"
#include "internal/agent/clam_driver.h"
#include "internal/agent/clam_mirror_testing.h"
#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/wide_gaps_testing.h"
#include "internal/clamav/store.h"

namespace agent {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// This test program stands in for vantor-agent in the compile child: run as
// "agent_test clamav-compile DIR" it compiles DIR before any test and exits
// as the command does.
class compileChild : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    if (args.size() != 3 || args[1] != "clamav-compile") return;
    auto compiled = clamav::Store{.Dir = args[2]}.Compile();
    if (!compiled) std::fprintf(stderr, "%s\n", compiled.error().message().c_str());
    std::_Exit(compiled ? 0 : 1);
  }
};
[[maybe_unused]] ::testing::Environment* const kCompileChild = ::testing::AddGlobalTestEnvironment(new compileChild);

constexpr const char* kEicar = R"(X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*)";
// The body of "Win.Worm.Sobig-1", a signature that only test-6 carries.
constexpr const char* kSobigHex =
    "6fec40cb4ad432859b126508015369262a47554a451edfaae437057ac6d6683e4a187189b7daf883e3768a107b1f263cbf2dfaeef372e9"
    "258f2ded8943fe63fd5dbd6a317ce6f8953634874247aab83228a5caf585c1d3823cc123678823552d71af200b";
constexpr const char* kMonday = "Mon, 01 Dec 2025 00:00:00 GMT";
constexpr const char* kTuesday = "Tue, 02 Dec 2025 00:00:00 GMT";
constexpr const char* kWednesday = "Wed, 03 Dec 2025 00:00:00 GMT";

std::string container(const std::string& name) {
  return base::testing::ReadFile(std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/" + name);
}

protocol::Policy clamPolicy(const std::string& mirror, bool enabled = true, const std::string& mode = "detect") {
  protocol::Policy policy{.Kind = "policy", .Version = 1};
  policy.Document.Engine.Mode = mode;
  policy.Document.Engine.ClamAV = {.Enabled = enabled, .Mirror = mirror, .UpdateHours = 1};
  return policy;
}

// The summaries of the agent's queued events of kind.
std::vector<std::string> summaries(const Agent& agent, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& event : agent.State.Pending) {
    if (event.Kind == kind) out.push_back(event.Summary);
  }
  return out;
}

class ClamDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = testing::offlineAgent(dir_, std::make_shared<enforce::DryRunner>(), "linux");
    ASSERT_NE(agent_, nullptr);
    agent_->env.now = [this] { return now_; };
    agent_->State.Policy = clamPolicy(mirror_.URL());
    agent_->setLive(true);
    mirror_.serve("main.cvd", container("test-3.cvd"), kMonday);
    mirror_.serve("daily.cvd", container("test-4.cvd"), kMonday);
    eicar_ = dir_.Write("files/eicar.com", kEicar);
    sobig_ = dir_.Write("files/gusano.bin", "cabecera" + base::HexDecode(kSobigHex).value() + "cola");
  }

  // One update: the driver step, then the hand-back as the main loop takes it.
  void update() {
    agent_->syncClam();
    ASSERT_TRUE(agent_->clamBusy);
    auto result = agent_->clamDone.Recv();
    ASSERT_TRUE(result && *result);
    agent_->finishClam(**result);
    EXPECT_FALSE(agent_->clamBusy);
    now_ = now_.Add(2h);  // past the policy's hour
  }
  std::optional<protocol::Event> judge(const std::string& path) {
    return clamEvent(agent_->clam.load().get(), path, "abc", {});
  }
  std::string module() { return agent_->modules().at("clamav"); }
  std::string cachePath() const { return dir_.Path("clamav/compiled.svclam"); }

  base::testing::TempDir dir_;
  testing::clamMirror mirror_;
  std::unique_ptr<Agent> agent_;
  base::Time now_ = base::Time::Unix(1800000000).UTC();
  std::string eicar_, sobig_;
};

TEST_F(ClamDriverTest, UpdatesCompilesInAChildAndSwaps) {
  agent_->syncClam();
  EXPECT_EQ(module(), "esperando firmas");
  auto first = agent_->clamDone.Recv();
  agent_->finishClam(**first);
  now_ = now_.Add(2h);

  ASSERT_NE(agent_->clam.load(), nullptr);
  EXPECT_EQ(agent_->clamGen, 1);
  EXPECT_EQ(module(), "activo: map[daily:4 main:3]");
  ASSERT_THAT(summaries(*agent_, "clamav.updated"), ElementsAre("Firmas de ClamAV actualizadas"));
  const std::string details = base::json::Marshal(agent_->State.Pending.back().Details);
  EXPECT_THAT(details, StartsWith(R"({"signatures":)"));
  EXPECT_THAT(details, HasSubstr(R"("versions":{"daily":4,"main":3})"));
  EXPECT_TRUE(std::filesystem::exists(cachePath()));
  EXPECT_THAT(mirror_.requests(), ElementsAre("main.cvd||Sentrovane-Agent/0.4.7|200",
                                              "daily.cvd||Sentrovane-Agent/0.4.7|200"));

  auto hit = judge(eicar_);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Kind, "engine.detection");
  EXPECT_EQ(hit->Summary, "ClamAV: Eicar-Test-Signature en eicar.com");
  EXPECT_THAT(base::json::Marshal(hit->Details), HasSubstr(R"("rules":["clamav:Eicar-Test-Signature"])"));
  EXPECT_FALSE(judge(sobig_));

  // main unchanged (304), daily now test-6.
  agent_->seen = {"/x|1", "app|/y|2|false", "engine|/z|3|true"};
  const auto before = agent_->clam.load();
  mirror_.serve("daily.cvd", container("test-6.cvd"), kTuesday);
  update();
  EXPECT_NE(agent_->clam.load(), before);
  EXPECT_EQ(agent_->clamGen, 2);
  EXPECT_EQ(module(), "activo: map[daily:6 main:3]");
  EXPECT_THAT(agent_->seen, ::testing::UnorderedElementsAre("app|/y|2|false", "engine|/z|3|true"));
  EXPECT_EQ(mirror_.requests()[2], std::string("main.cvd|") + kMonday + "|Sentrovane-Agent/0.4.7|304");
  auto worm = judge(sobig_);
  ASSERT_TRUE(worm);
  EXPECT_EQ(worm->Summary, "ClamAV: Win.Worm.Sobig-1 en gusano.bin");
  ASSERT_TRUE(before->ScanFile(eicar_).value());  // a holder of the old DB still scans with it

  // An older daily is refused; the DB and the cache stay.
  const auto loaded = agent_->clam.load();
  const std::string cache = base::testing::ReadFile(cachePath());
  mirror_.serve("daily.cvd", container("test-5.cvd"), kWednesday);
  update();
  EXPECT_EQ(agent_->clam.load(), loaded);
  EXPECT_EQ(agent_->clamGen, 2);
  EXPECT_EQ(base::testing::ReadFile(cachePath()), cache);
  EXPECT_EQ(module(), "error: daily.cvd: versión 5 más antigua que la instalada 6");
  ASSERT_THAT(summaries(*agent_, "module.error"), ElementsAre("No se pudieron actualizar las firmas de ClamAV"));
  EXPECT_EQ(base::json::Marshal(agent_->State.Pending.back().Details),
            R"({"error":"daily.cvd: versión 5 más antigua que la instalada 6"})");
}

TEST_F(ClamDriverTest, UnchangedMirrorStillCompilesWithoutADB) {
  update();
  std::filesystem::remove(cachePath());
  auto fresh = testing::offlineAgent(dir_, std::make_shared<enforce::DryRunner>(), "linux");
  fresh->State.Policy = agent_->State.Policy;
  fresh->env.now = agent_->env.now;
  fresh->setLive(true);
  agent_ = std::move(fresh);
  agent_->State.Pending.clear();

  update();
  ASSERT_NE(agent_->clam.load(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(cachePath()));
  EXPECT_THAT(mirror_.requests(), ElementsAre(HasSubstr("|200"), HasSubstr("|200"), HasSubstr("|304"),
                                              HasSubstr("|304")));
  EXPECT_THAT(summaries(*agent_, "clamav.updated"), ElementsAre("Firmas de ClamAV actualizadas"));

  // With a DB loaded, nothing changed: no compile, no event, no new text.
  const std::string text = module();
  agent_->State.Pending.clear();
  update();
  EXPECT_TRUE(agent_->State.Pending.empty());
  EXPECT_EQ(module(), text);
  EXPECT_EQ(agent_->clamGen, 1);
}

TEST_F(ClamDriverTest, StepsWithoutUpdates) {
  update();
  const size_t asked = mirror_.requests().size();

  // A new agent maps the existing cache at its first step; without a mirror it never updates.
  auto fresh = testing::offlineAgent(dir_, std::make_shared<enforce::DryRunner>(), "linux");
  fresh->State.Policy = clamPolicy("");
  fresh->setLive(true);
  fresh->syncClam();
  EXPECT_FALSE(fresh->clamBusy);
  ASSERT_NE(fresh->clam.load(), nullptr);
  EXPECT_EQ(fresh->modules().at("clamav"), "activo: map[daily:4 main:3]");

  // Within the interval, or in a one-shot cycle, no update either.
  now_ = now_.Add(-90min);
  agent_->syncClam();
  EXPECT_FALSE(agent_->clamBusy);
  now_ = now_.Add(2h);
  agent_->setLive(false);
  agent_->syncClam();
  EXPECT_FALSE(agent_->clamBusy);
  EXPECT_EQ(mirror_.requests().size(), asked);

  // ClamAV disabled, or the engine off, empties the DB at the next step.
  for (const auto& policy : {clamPolicy(mirror_.URL(), false), clamPolicy(mirror_.URL(), true, "off"),
                             clamPolicy(mirror_.URL(), true, "")}) {
    fresh->State.Policy = clamPolicy("");
    fresh->syncClam();
    ASSERT_NE(fresh->clam.load(), nullptr);
    fresh->State.Policy = policy;
    fresh->syncClam();
    EXPECT_EQ(fresh->clam.load(), nullptr);
    EXPECT_EQ(fresh->modules().at("clamav"), "apagado");
  }
}

// main fails while daily moves from 4 to 6: the stored daily is compiled in
// the same round, and the status names the versions the loaded DB holds.
TEST_F(ClamDriverTest, PartlyFailedRoundStillLoadsWhatItStored) {
  update();
  ASSERT_EQ(module(), "activo: map[daily:4 main:3]");
  ASSERT_FALSE(judge(sobig_));

  mirror_.fail("main.cvd", 500);
  mirror_.serve("daily.cvd", container("test-6.cvd"), kTuesday);
  agent_->State.Pending.clear();
  update();
  EXPECT_EQ(agent_->clamGen, 2);
  EXPECT_TRUE(judge(sobig_));
  EXPECT_THAT(summaries(*agent_, "clamav.updated"), ElementsAre("Firmas de ClamAV actualizadas"));
  EXPECT_THAT(base::json::Marshal(agent_->State.Pending.front().Details), HasSubstr(R"("versions":{"daily":6,"main":3})"));
  EXPECT_THAT(summaries(*agent_, "module.error"), ElementsAre("No se pudieron actualizar las firmas de ClamAV"));
  EXPECT_EQ(module(), "error: main.cvd: el espejo respondió 500 Internal Server Error");
  agent_->setLive(false);  // a step that starts no update
  agent_->syncClam();
  EXPECT_EQ(module(), "activo: map[daily:6 main:3]");

  // Nothing new on the mirror: nothing to compile.
  agent_->setLive(true);
  mirror_.serve("main.cvd", container("test-3.cvd"), kMonday);
  update();
  EXPECT_EQ(agent_->clamGen, 2);
}

// A compile that failed leaves daily 6 stored beside a cache of daily 4: the
// agent started again reports daily 4, which is what it scans with, and its
// first update compiles daily 6 although the mirror has nothing new.
TEST_F(ClamDriverTest, RestartCompilesWhatTheCacheLacks) {
  update();
  mirror_.serve("daily.cvd", container("test-6.cvd"), kTuesday);
  agent_->CompileClam = [](const std::string&) { return base::Fail("compilación interrumpida"); };
  update();
  EXPECT_EQ(agent_->clamGen, 1);
  EXPECT_EQ(module(), "error: compilación interrumpida");

  auto restarted = testing::offlineAgent(dir_, std::make_shared<enforce::DryRunner>(), "linux");
  ASSERT_NE(restarted, nullptr);
  restarted->State.Policy = agent_->State.Policy;
  restarted->env.now = [this] { return now_; };
  agent_ = std::move(restarted);
  agent_->syncClam();
  EXPECT_EQ(module(), "activo: map[daily:4 main:3]");
  EXPECT_FALSE(judge(sobig_));

  agent_->setLive(true);
  update();
  EXPECT_THAT(mirror_.requests(), ElementsAre(HasSubstr("|200"), HasSubstr("|200"), HasSubstr("|304"),
                                              HasSubstr("|200"), HasSubstr("|304"), HasSubstr("|304")));
  EXPECT_EQ(agent_->clamGen, 1);
  EXPECT_EQ(module(), "activo: map[daily:6 main:3]");
  EXPECT_TRUE(judge(sobig_));
}

TEST_F(ClamDriverTest, UpdateIntervalFromPolicy) {
  struct Case {
    int64_t hours;
    std::chrono::hours interval;
  };
  for (const Case& c : {Case{0, 4h}, Case{-2, 4h}, Case{1, 1h}, Case{24, 24h},
                        Case{INT64_MAX, std::chrono::hours(24 * 365 * 100)}}) {
    agent_->State.Policy->Document.Engine.ClamAV.UpdateHours = c.hours;
    EXPECT_EQ(agent_->updateInterval(), c.interval) << c.hours;
  }
  agent_->State.Policy.reset();
  EXPECT_EQ(agent_->updateInterval(), 4h);
}

TEST_F(ClamDriverTest, MirrorFailureReported) {
  mirror_.serve("main.cvd", "no es un contenedor", kMonday);
  mirror_.fail("daily.cvd", 503);
  update();
  EXPECT_EQ(agent_->clam.load(), nullptr);
  EXPECT_THAT(module(), StartsWith("error: main.cvd: "));
  EXPECT_THAT(summaries(*agent_, "module.error"), ElementsAre("No se pudieron actualizar las firmas de ClamAV"));
  EXPECT_FALSE(std::filesystem::exists(cachePath()));  // nothing stored, nothing compiled
  // The attempt's start was recorded: the next one waits for the interval.
  EXPECT_EQ(agent_->State.ClamAVCheckedAt, now_.Add(-2h));

  // daily comes while main stays broken: daily is loaded alone.
  mirror_.serve("daily.cvd", container("test-4.cvd"), kMonday);
  update();
  ASSERT_NE(agent_->clam.load(), nullptr);
  EXPECT_THAT(module(), StartsWith("error: main.cvd: "));
  agent_->setLive(false);
  agent_->syncClam();
  EXPECT_EQ(module(), "activo: map[daily:4]");
}

TEST_F(ClamDriverTest, CompileFailureCarriesTheChildOutput) {
  const std::string fake = dir_.Write("compilador", "#!/bin/sh\necho \"falta $2\" >&2\nexit 3\n", 0755);
  SetClamCompiler(fake);
  const base::Status failed = compileClam(dir_.Path("clamav"));
  SetClamCompiler("");
  EXPECT_THAT(failed, IsErrorWith("estado de salida 3: falta " + dir_.Path("clamav") + "\n"));

  // The real program (here the test program itself, which also prints its
  // banner) with nothing downloaded.
  EXPECT_THAT(compileClam(dir_.Path("vacia")),
              IsErrorWith(AllOf(StartsWith("estado de salida 1: "), HasSubstr("no hay bases de ClamAV descargadas\n"))));
}

TEST(ClamEvent, Judgements) {
  base::testing::TempDir dir;
  clamav::Builder builder = clamav::NewBuilder(false);
  std::istringstream hdb("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n");
  ASSERT_THAT(builder.LoadStream("prueba.hdb", hdb), IsOk());
  const auto db = builder.Build();
  const std::string eicar = dir.Write("descargas/eicar.com", kEicar);
  const std::string clean = dir.Write("limpio.txt", "nada");
  // A sparse file just above the 100 MiB limit.
  const std::string big = dir.Path("grande.bin");
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 104857601), 0);
    ::close(fd);
  }
  EXPECT_FALSE(clamEvent(nullptr, eicar, "h", {}));
  EXPECT_FALSE(clamEvent(db.get(), clean, "h", {}));
  EXPECT_FALSE(clamEvent(db.get(), big, "h", {}));
  EXPECT_FALSE(clamEvent(db.get(), dir.path(), "h", {}));  // not a regular file
  EXPECT_FALSE(clamEvent(db.get(), dir.Path("falta"), "h", {}));

  auto event = clamEvent(db.get(), eicar, "44d8", {});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Kind, "engine.detection");
  EXPECT_EQ(event->Severity, "high");
  EXPECT_EQ(event->Technique, "T1204.002");
  EXPECT_EQ(event->Summary, "ClamAV: Eicar-Test-Signature en eicar.com");
  EXPECT_EQ(base::json::Marshal(event->Details),
            R"({"partial":false,"path":")" + eicar +
                R"(","rules":["clamav:Eicar-Test-Signature"],"score":100,"sha256":"44d8",)"
                R"("signature":"Eicar-Test-Signature","signatureKind":"hash","source":"clamav","verdict":"malicious"})");

  // A system file: medium, and still the ClamAV summary.
  const std::string tool = base::testing::ReadFile("/usr/bin/true");
  clamav::Builder system = clamav::NewBuilder(false);
  std::istringstream line(base::Md5Hex(tool) + ":" + std::to_string(tool.size()) + ":Prueba.Sistema\n");
  ASSERT_THAT(system.LoadStream("sistema.hdb", line), IsOk());
  auto systemHit = clamEvent(system.Build().get(), "/usr/bin/true", "h", {});
  ASSERT_TRUE(systemHit);
  EXPECT_EQ(systemHit->Severity, "medium");
  EXPECT_EQ(systemHit->Summary, "ClamAV: Prueba.Sistema en true");
}

// A file whose scan outgrows the body stage's memory (held by a database of
// wide gaps) is not known to be clean: no hit, and one line for the file in
// the agent's log.
TEST(ClamHit, AScanCutShortIsLoggedForTheFile) {
  base::testing::TempDir dir;
  const clamav::testing::wideGaps flood = clamav::testing::wideGapFlood();
  clamav::Builder builder = clamav::NewBuilder(false);
  std::istringstream ldb(flood.ldb);
  ASSERT_THAT(builder.LoadStream("flood.ldb", ldb), IsOk());
  const auto db = builder.Build();
  const std::string path = dir.Write("texto.txt", flood.data);
  std::vector<std::string> logged;
  const base::LogFunc log = [&](std::string_view line) { logged.emplace_back(line); };
  EXPECT_FALSE(clamHit(*db, path, log));
  EXPECT_THAT(logged, ElementsAre("\"" + path + "\": análisis ClamAV sin terminar: demasiadas coincidencias"));
  // A clean file is no news.
  logged.clear();
  EXPECT_FALSE(clamHit(*db, dir.Write("limpio.txt", "nada"), log));
  EXPECT_TRUE(logged.empty());
}

// Scans keep the DB they loaded while the main task swaps it again and
// again; under the address sanitizer a freed DB would be reported.
TEST_F(ClamDriverTest, ScansSurviveSwaps) {
  const auto build = [](int round) {
    clamav::Builder builder = clamav::NewBuilder(false);
    std::istringstream hdb("44d88612fea8a8f36de82e1278abb02f:68:Eicar-Ronda-" + std::to_string(round) + "\n");
    EXPECT_THAT(builder.LoadStream("ronda.hdb", hdb), IsOk());
    return builder.Build();
  };
  agent_->clam.store(build(0));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> hits{0};
  std::vector<std::thread> scanners;
  for (int i = 0; i < 8; ++i) {
    scanners.emplace_back([&] {
      while (!stop.load()) {
        const std::shared_ptr<const clamav::DB> db = agent_->clam.load();
        if (clamEvent(db.get(), eicar_, "h", {})) hits.fetch_add(1);
      }
    });
  }
  for (int round = 1; round <= 60; ++round) {
    agent_->finishClam(clamResult{.db = build(round)});
  }
  stop.store(true);
  for (auto& scanner : scanners) scanner.join();
  EXPECT_EQ(agent_->clamGen, 60);
  EXPECT_GT(hits.load(), 0);
}

// An update in flight outlives the agent that started it.
TEST_F(ClamDriverTest, UpdateOutlivesTheAgent) {
  mirror_.hold(true);
  agent_->syncClam();
  ASSERT_TRUE(agent_->clamBusy);
  const base::Channel<std::shared_ptr<clamResult>> done = agent_->clamDone;
  agent_.reset();
  mirror_.hold(false);
  auto result = done.Recv();
  ASSERT_TRUE(result && *result);
  EXPECT_FALSE((*result)->err) << (*result)->err->message();
  EXPECT_NE((*result)->db, nullptr);
  EXPECT_TRUE(std::filesystem::exists(cachePath()));
}

// The whole road through the service loop: the console's policy turns
// ClamAV on, the loop takes the update's result, and the next check-in
// carries "clamav.updated".
class ClamDriverLoop : public ::testing::Test {
 protected:
  void SetUp() override { VANTOR_REQUIRE_TOOL("openssl"); }
  void TearDown() override { SetConsoleCAFile(""); }
};

TEST_F(ClamDriverLoop, UpdateReachesTheConsole) {
  base::testing::TempDir dir;
  testing::clamMirror mirror;
  mirror.serve("main.cvd", container("test-3.cvd"), kMonday);
  mirror.serve("daily.cvd", container("test-4.cvd"), kMonday);
  testconsole::Console console;
  SetConsoleCAFile(console.CAFile());
  auto agent = testing::consoleAgent(console, dir, std::make_shared<enforce::DryRunner>());
  ASSERT_NE(agent, nullptr);
  console.QueueCheckin({.Policy = console.Key().SealDocument(protocol::kFleetContext, clamPolicy(mirror.URL())),
                        .PollSeconds = 1});
  console.Stand("/v1/fleet/checkin", testconsole::Answer{.body = R"({"pollSeconds":1})"});

  const base::Context context;
  std::jthread loop([&] { (void)agent->Run(context); });
  std::optional<protocol::Event> updated;
  for (int i = 0; i < 300 && !updated; ++i) {
    for (const auto& request : console.Requests("/v1/fleet/checkin")) {
      protocol::Checkin checkin;
      if (!base::json::Unmarshal(request.body, checkin)) continue;
      for (const auto& event : checkin.Events) {
        if (event.Kind == "clamav.updated") updated = event;
      }
    }
    if (!updated) std::this_thread::sleep_for(100ms);
  }
  context.Cancel();
  loop.join();
  ASSERT_TRUE(updated);
  EXPECT_THAT(base::json::Marshal(updated->Details), HasSubstr(R"("versions":{"daily":4,"main":3})"));
  auto hit = clamEvent(agent->clam.load().get(), dir.Write("eicar.com", kEicar), "h", {});
  ASSERT_TRUE(hit);
  EXPECT_THAT(base::json::Marshal(hit->Details), HasSubstr(R"("rules":["clamav:Eicar-Test-Signature"])"));
}

}  // namespace
}  // namespace agent
