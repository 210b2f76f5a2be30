// The flows of one agent, in order: each builds on what the previous ones
// left (the identity, the policy, the quarantine, the running process).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/state.h"
#include "internal/base/hash.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "packages_testing.h"
#include "suite_testing.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using clitest::ExitCode;

constexpr char kEnrolToken[] = "e2e-enrol-7d41c9b2";
// F2 lists the hash of these bytes and F3 writes them to a file, so the two must stay identical.
constexpr char kIndicatorBytes[] = "contenido listado como indicador\n";
const std::string kMalicious = std::string(ENGINE_TESTDATA_DIR) + "/pe/clamav/clam-upx.exe";

// The mask drops the file type and keeps the permission bits: a regular file's 0100600 becomes
// 0600. A failed stat marks the test as failed and gives 0, as st starts zeroed.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string ScanArgs(const std::string& path) { return R"({"path":")" + path + R"("})"; }

// Keeps one Suite, and two values found by F3, in static members, because the framework makes a
// new fixture object for each test. The tests depend on running in the order written: F4, for one,
// needs the quarantine entry that F3 made, so shuffling them or picking it alone fails.
class Flows : public Timed {
 protected:
  static void SetUpTestSuite() { suite_ = new Suite(); }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  const Suite* suite() const override { return suite_; }
  Suite& s() { return *suite_; }
  testconsole::Console& console() { return suite_->console(); }

  // The policy of version; the indicator file's hash listed when asked.
  protocol::Envelope Policy(int64_t version, bool listIndicator) {
    return s().Policy(version, [&](protocol::PolicyDocument& document) {
      if (listIndicator) document.IOCs.SHA256 = {base::Sha256Hex(kIndicatorBytes)};
    });
  }

  // Queues a command and waits for its reported result.
  std::optional<protocol::Result> Execute(const std::string& id, const std::string& type,
                                          std::optional<std::string> args = std::nullopt) {
    // The wait's outcome is dropped: on a timeout the result is absent, and callers assert on
    // that. The id must be new in the suite, since Result returns the first match among all
    // check-ins recorded.
    s().Answer({.Commands = {s().Command(id, type, std::move(args))}});
    s().Until([&] { return s().Result(id).has_value(); });
    return s().Result(id);
  }

  static Suite* suite_;
  static std::string indicatorPath_;
  static std::string quarantineId_;
};

Suite* Flows::suite_ = nullptr;
std::string Flows::indicatorPath_;
std::string Flows::quarantineId_;

// The state must keep only the token's SHA-256, hence the two searches: one that has to find the
// hash and one that must not find the plain text.
TEST_F(Flows, F1EnrollThenRun) {
  auto enrolled = s().Enroll(kEnrolToken);
  ASSERT_EQ(ExitCode(enrolled), 0) << enrolled.err;
  EXPECT_EQ(enrolled.out, "enrolado: agent-1\n");
  EXPECT_EQ(ModeOf(s().StatePath()), 0600u);
  EXPECT_EQ(ModeOf(fs::path(s().StatePath()).parent_path()), 0700u);
  const std::string state = base::testing::ReadFile(s().StatePath());
  EXPECT_NE(state.find(agent::enrollmentTokenSHA256(kEnrolToken)), std::string::npos) << state;
  EXPECT_EQ(state.find(kEnrolToken), std::string::npos) << state;
  ASSERT_EQ(console().Requests("/v1/fleet/enroll").size(), 1u);

  s().Start();
  ASSERT_TRUE(s().Until([&] { return s().Checkins().size() >= 2; }));
  EXPECT_EQ(s().Checkins().back().AgentVersion, "0.4.7");
}

// Relies on the agent F1 started. Apply returns once a check-in reports version 2, so the module
// texts read next belong to this policy: enforce comes from Suite::Policy, and sequence 0 goes
// with the built-in definitions that F6 later replaces.
TEST_F(Flows, F2SignedPolicy) {
  ASSERT_TRUE(s().Apply(Policy(2, true), 2));
  const auto modules = s().Checkins().back().Modules;
  EXPECT_THAT(modules.at("engine"), ::testing::StartsWith("activo: enforce, reglas "));
  EXPECT_THAT(modules.at("definitions"), ::testing::EndsWith(" (secuencia 0, incrustadas)"));
  for (const auto& [name, text] : std::map<std::string, std::string>{{"applications", "apagado"},
                                                                     {"clamav", "apagado"},
                                                                     {"firewall", "activo"},
                                                                     {"onaccess", "apagado"},
                                                                     {"ransomware", "apagado"},
                                                                     {"systemfw", "apagado"},
                                                                     {"usb", "activo"}}) {
    EXPECT_EQ(modules.at(name), text) << name;
  }
}

TEST_F(Flows, F3ScanPathQuarantinesBoth) {
  const std::string folder = s().dir().Path("escaneo");
  // F4 checks that restoring brings back this mode, 0640.
  indicatorPath_ = s().dir().Write("escaneo/indicador.txt", kIndicatorBytes, 0640);
  const std::string malicious = folder + "/upx.exe";
  fs::copy_file(kMalicious, malicious);

  auto result = Execute("scan-1", "scan_path", ScanArgs(folder));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->OK);
  // Two files and two matches: indicador.txt by its listed hash, upx.exe by the rules engine. The
  // 1 before "indicadores" is the single hash of policy 2.
  EXPECT_TRUE(std::regex_match(result->Message,
                               std::regex("2 archivos analizados, 0 sin leer, 0 excluidos, 2 coincidencias; con 1 "
                                          "indicadores, motor de reglas [^;]+; sin firmas ClamAV")))
      << result->Message;

  // The command's result doesn't show that the events have been reported too, so both are awaited
  // before they are read.
  ASSERT_TRUE(s().Until([&] { return s().Event("ioc.match") && s().Event("engine.detection"); }));
  const auto match = *s().Event("ioc.match");
  EXPECT_EQ(match.Summary, "Archivo con indicador conocido: indicador.txt (en cuarentena)");
  EXPECT_EQ(match.Details.at("path").text(), indicatorPath_);
  quarantineId_ = match.Details.at("quarantineId").text();
  const auto detection = *s().Event("engine.detection");
  EXPECT_EQ(detection.Summary, "Archivo malicioso por análisis: upx.exe (en cuarentena)");
  EXPECT_EQ(detection.Details.at("verdict").text(), "malicious");
  EXPECT_TRUE(detection.Details.contains("quarantineId"));
  EXPECT_FALSE(fs::exists(indicatorPath_));
  EXPECT_FALSE(fs::exists(malicious));
}

// Restoring is refused while the policy still lists the file's hash, and works after policy 3
// drops it. The file must come back at its first path with the same bytes and mode.
TEST_F(Flows, F4RestoreQuarantine) {
  ASSERT_FALSE(quarantineId_.empty());
  const std::string args = R"({"id":")" + quarantineId_ + R"("})";
  auto refused = Execute("restore-1", "restore_quarantine", args);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->OK);
  EXPECT_EQ(refused->Message, "quite el indicador de la política antes de restaurar");
  EXPECT_FALSE(fs::exists(indicatorPath_));

  // The version must change: the last check-in already reports 2, so Apply with 2 would return
  // before the new policy was in force.
  ASSERT_TRUE(s().Apply(Policy(3, false), 3));
  auto done = Execute("restore-2", "restore_quarantine", args);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->OK);
  EXPECT_EQ(done->Message, "archivo restaurado");
  EXPECT_EQ(base::testing::ReadFile(indicatorPath_), kIndicatorBytes);
  EXPECT_EQ(ModeOf(indicatorPath_), 0640u);
  ASSERT_TRUE(s().Until([&] { return s().Event("file.restored").has_value(); }));
  EXPECT_EQ(s().Event("file.restored")->Details.at("path").text(), indicatorPath_);
}

TEST_F(Flows, F5IsolateSurvivesARestart) {
  Listener other;
  ASSERT_NE(other.Port(), 0);
  // Shows that the port can be reached before isolation, or the failed connection later would
  // prove nothing.
  ASSERT_TRUE(ConnectsFromAgent(kConsoleAddress, other.Port()));

  auto isolated = Execute("isolate-1", "isolate");
  ASSERT_TRUE(isolated.has_value());
  EXPECT_TRUE(isolated->OK) << isolated->Message;
  // Counted after the result came in, so two more check-ins show that the isolated agent still
  // reaches its console.
  const size_t checkins = s().Checkins().size();
  EXPECT_TRUE(s().Until([&] { return s().Checkins().size() >= checkins + 2; }));
  EXPECT_TRUE(s().Checkins().back().Isolated);
  EXPECT_FALSE(ConnectsFromAgent(kConsoleAddress, other.Port()));

  // Taken away behind the agent's back while it is stopped: put back at start.
  ASSERT_EQ(s().Stop(SIGTERM), 0);
  ASSERT_TRUE(base::testing::RunTool(InAgentNamespace({"nft", "delete", "table", "inet", "vantor_isolate"}))
                  .status.has_value());
  // The connection works again, so it was the deleted table that blocked it, and a later block has
  // to come from the restart.
  ASSERT_TRUE(ConnectsFromAgent(kConsoleAddress, other.Port()));
  // Taken while the agent is stopped, so the next check-in can only be the new process's.
  const size_t before = s().Checkins().size();
  s().Start();
  ASSERT_TRUE(s().Until([&] { return s().Checkins().size() > before; }));
  EXPECT_TRUE(AgentHasTable("inet vantor_isolate"));
  EXPECT_FALSE(ConnectsFromAgent(kConsoleAddress, other.Port()));

  auto lifted = Execute("unisolate-1", "unisolate");
  ASSERT_TRUE(lifted.has_value());
  EXPECT_TRUE(lifted->OK) << lifted->Message;
  EXPECT_FALSE(AgentHasTable("inet vantor_isolate"));
  EXPECT_TRUE(ConnectsFromAgent(kConsoleAddress, other.Port()));
}

TEST_F(Flows, F6DefinitionsPackage) {
  // The state keeps the time of the last look for an update: a fresh one
  // looks at its first start.
  s().Renew();
  // Paths are taken after Renew, which replaces the folder, and the package is published before
  // the agent starts, so that its first look finds it.
  const std::string folder = s().dir().Path("definiciones");
  const std::string listed = s().dir().Write("definiciones/nuevo.bin", "listado por las definiciones\n");
  Publish(console(), SignedDefinitions(8, {base::Sha256Hex(base::testing::ReadFile(listed))}));
  ASSERT_NO_FATAL_FAILURE(s().EnrolAndStart());
  ASSERT_TRUE(s().Apply(Policy(1, false), 1));
  ASSERT_TRUE(s().Until([&] { return s().Event("definitions.updated").has_value(); }, 60s));
  ASSERT_TRUE(s().Until([&] {
    const auto definitions = s().LastCheckin().Definitions;
    return definitions && definitions->Source == "downloaded";
  }));
  EXPECT_EQ(s().LastCheckin().Definitions->Sequence, 8);

  auto result = Execute("scan-2", "scan_path", ScanArgs(folder));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->OK);
  // Policy 1 lists no hash, so the one indicator counted here is the package's.
  EXPECT_THAT(
      result->Message,
      ::testing::StartsWith("1 archivos analizados, 0 sin leer, 0 excluidos, 1 coincidencias; con 1 indicadores"));
  ASSERT_TRUE(s().Until([&] {
    // Looks through every match by path: the console still holds F3's, which Event would return
    // first.
    for (const auto& event : s().EventsOf("ioc.match")) {
      if (event.Details.at("path").text() == listed) return true;
    }
    return false;
  }));
}

size_t CheckinsOf(const Suite& suite, const std::string& version) {
  size_t count = 0;
  for (const auto& checkin : suite.Checkins()) count += checkin.AgentVersion == version;
  return count;
}

TEST_F(Flows, F7Releases) {
  const std::string next = base::testing::ReadFile(AGENT_NEXT_PATH);
  ServeRelease(console(), "0.4.8", next);
  s().Answer({.Update = ReleaseNotice(console(), "0.4.8", next)});
  ASSERT_TRUE(s().Until([&] { return CheckinsOf(s(), "0.4.8") > 0; }, 90s));
  ASSERT_TRUE(s().Until([&] { return s().Event("update.installed").has_value(); }));
  EXPECT_EQ(s().Event("update.installed")->Details.at("version").text(), "0.4.8");

  // This release ends at once with status 3 and so never checks in, which leads to the rollback to
  // 0.4.8.
  const std::string quits = "#!/bin/sh\nexit 3\n";
  ServeRelease(console(), "0.4.9", quits);
  const protocol::Envelope notice = ReleaseNotice(console(), "0.4.9", quits);
  s().Answer({.Update = notice});
  ASSERT_TRUE(s().Until([&] { return s().Event("update.rolled_back").has_value(); }, 90s));
  EXPECT_EQ(s().Event("update.rolled_back")->Details.at("version").text(), "0.4.9");
  EXPECT_EQ(s().Event("update.rolled_back")->Details.at("running").text(), "0.4.8");
  EXPECT_EQ(s().LastCheckin().AgentVersion, "0.4.8");

  // Offered again, it is never fetched again.
  const size_t checkins = s().Checkins().size();
  s().Answer({.Update = notice});
  // Three more check-ins give the agent time to act on the repeated notice; the single recorded
  // request is the download from the first offer.
  ASSERT_TRUE(s().Until([&] { return s().Checkins().size() >= checkins + 3; }));
  EXPECT_EQ(console().Requests(ReleasePath("0.4.9")).size(), 1u);
  EXPECT_EQ(s().LastCheckin().AgentVersion, "0.4.8");
}

// Stop gives -1 when no agent was started, so 0 stands for a real child that ended in order.
TEST_F(Flows, F8TermEndsRunWithStatusZero) { EXPECT_EQ(s().Stop(SIGTERM), 0); }

}  // namespace
}  // namespace e2e
