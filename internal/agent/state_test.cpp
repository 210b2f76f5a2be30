/*
 * Checks how the agent's state document is written to disk, read back and queried. Tests that save
 * build a State, call Save under a temporary directory and then judge the outcome from outside:
 * with Python's JSON parser, file modes, raw bytes or a fresh Load. fullState supplies the filled
 * document for the round-trip and the killed-writer test. Two tests fork a child that saves and is
 * then ended with SIGKILL, so the parent can work only from what reached the file system. The last
 * two tests touch no files and check the enrollment token digest and the local control setting.
 */
#include "internal/agent/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/testing/children.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/enforce/enforce_testing.h"
#include "internal/webfilter/dns_settings.h"
#include "internal/webfilter/exec_output.h"

namespace agent {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Keys that even a default State writes, in document order. The order matters: EmptyDocument joins
// them with commas and compares them with Python's d.keys(), which keeps the order of the file.
// Keys such as policy or modules are missing here because they are left out while unset.
const char* const kAlwaysKeys[] = {
    "server",   "agentId",   "agentToken", "publicKeyPem", "isolated",        "appControl",
    "commands", "canaries",  "volumes",    "endpoints",    "pending",         "postureAt",
    "restored", "scanAt",    "aliveAt",    "selfVersion",  "selfHash",        "results",
    "clamavCheckedAt", "definitionsCheckedAt", "idsCursor"};

// Runs a Python check over the saved document and returns what it printed.
std::string pythonReport(const std::string& path, const std::string& script) {
  // With -c, the argument after the script arrives as sys.argv[1], which is where the scripts look
  // for the document.
  auto out = base::testing::RunTool({"/usr/bin/python3", "-c", script, path});
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void. After a
  // failure the caller still compares whatever was printed.
  EXPECT_TRUE(out.status.has_value()) << out.err;
  return out.out;
}

TEST(State, EmptyDocument) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  base::testing::TempDir dir;
  const std::string path = dir.Path("agent/state.json");
  // Nothing here creates the agent folder, so Save has to make it.
  ASSERT_THAT(State{}.Save(path), IsOk());

  // Python prints JSON null as None, so this report tells an unset list (null) from an empty one,
  // which would print as [].
  const std::string report = pythonReport(path, R"(
import json, sys
d = json.load(open(sys.argv[1]))
print(",".join(d.keys()))
print(d["pending"], d["results"], d["commands"], d["canaries"], d["endpoints"])
print(d["postureAt"], d["aliveAt"])
print(type(d["appControl"]).__name__, json.dumps(d["idsCursor"]))
)");
  std::string keys;
  for (const char* key : kAlwaysKeys) keys += std::string(keys.empty() ? "" : ",") + key;
  // The five values on the second line are pending, results, commands, canaries and endpoints. An
  // unset time is written as the first instant of year 1, not left out.
  EXPECT_EQ(report, keys + "\n" + "None None None {'hashes': None} None\n" +
                        "0001-01-01T00:00:00Z 0001-01-01T00:00:00Z\n" +
                        "dict " +
                        R"({"windows": 0, "initialized": false})" + "\n");
  // Indented by two blanks, no line feed at the end.
  const std::string text = base::testing::ReadFile(path);
  // Fixes the first key as well as the indentation, which the Python parser would not notice.
  EXPECT_TRUE(text.starts_with("{\n  \"server\": \"\",\n"));
  EXPECT_EQ(text.back(), '}');
}

// A State with the optional parts filled in, so that their keys appear in the saved document.
// FullDocumentRoundTrips spells out some of these values literally, so a change here must be
// carried over there.
State fullState() {
  State s;
  s.Server = "https://console.example";
  s.AgentID = "agent-1";
  s.AgentToken = "secreto";
  s.PublicKeyPEM = "-----BEGIN PUBLIC KEY-----\n...\n-----END PUBLIC KEY-----\n";
  s.Policy = protocol::Policy{.Kind = "policy", .Version = 7};
  s.Isolated = true;
  s.AppControl.Version = 2;
  s.Commands = {"c1", "c2"};
  s.Canaries.Hashes = {{"/Users/Shared/.x.docx", std::string(64, 'a')}};
  s.Volumes = {"/Volumes/USB"};
  s.EnrollmentTokenSHA256 = enrollmentTokenSHA256("token");
  s.Company = "Ejemplo <S.A.>";
  s.SystemFirewall = enforce::SystemFirewall{.Platform = "darwin", .Mac = enforce::MacFirewall{.Enabled = true}};
  // A default LocalPolicy still counts as set, so the shieldOverrides key is expected in the
  // document.
  s.ShieldOverrides = protocol::LocalPolicy{};
  // Five nanoseconds past the second, which must come out as 22:13:20.000000005Z with its leading
  // zeros kept.
  s.ContactAt = base::Time::Unix(1700000000, 5).UTC();
  // Given with web first; the saved document is expected to list firewall first, in sorted order.
  s.Modules = {{"web", "activo"}, {"firewall", "apagado"}};
  s.Endpoints = {enforce::Endpoint{.IP = "203.0.113.5", .Port = 443}};
  s.Pending = {protocol::Event{.Kind = "agent.tamper", .Severity = "high", .Summary = "x",
                               .OccurredAt = base::Time::Unix(1700000001).UTC()}};
  s.Detections = {protocol::Detection{.ID = 3, .Kind = "web", .Action = "blocked", .Name = "a.example"}};
  s.DetectionSeq = 3;
  s.PostureAt = base::Time::Unix(1700000002).UTC();
  s.Restored = {std::string(64, 'b')};
  s.ScanAt = base::Time::Unix(1700000003).UTC();
  s.Scanning = {"scan-1"};
  s.AliveAt = base::Time::Unix(1700000004, 123456789).UTC();
  s.SelfVersion = "0.4.7";
  s.SelfHash = std::string(64, 'c');
  s.Results = {protocol::Result{.ID = "c2", .OK = true, .Message = "hecho"}};
  s.ClamAVCheckedAt = base::Time::Unix(1700000005).UTC();
  s.DefinitionsCheckedAt = base::Time::Unix(1700000006).UTC();
  s.Definitions = protocol::DefinitionsStatus{.Version = "1.0", .Sequence = 4, .Source = "downloaded"};
  s.DNS = webfilter::Snapshot{.Platform = "linux"};
  s.ApplicationFirewall = {enforce::AppFirewallSnapshot{.App = "/Applications/X.app", .Present = true}};
  s.FirewallBefore = {enforce::FirewallProfile{.Name = "Public", .Enabled = true}};
  s.PFTokens = {{"isolate", "123"}};
  s.LogonCursor = 9;
  s.IDSCursor.Journal = "s=abc";
  s.IDSLeases = {enforce::IDSLease{.IP = "198.51.100.7", .Until = base::Time::Unix(1700000007).UTC()}};
  s.IDSOwned = true;
  return s;
}

TEST(State, FullDocumentRoundTrips) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  base::testing::TempDir dir;
  const std::string path = dir.Path("state.json");
  const State original = fullState();
  ASSERT_THAT(original.Save(path), IsOk());

  const std::string report = pythonReport(path, R"(
import json, sys
d = json.load(open(sys.argv[1]))
print(",".join(d.keys()))
print(list(d["modules"].keys()), d["canaries"]["hashes"], d["contactAt"], d["aliveAt"], d["company"])
)");
  // The key list pins the order of the whole document, including where the optional keys fall
  // between the constant ones.
  EXPECT_EQ(report,
            "server,agentId,agentToken,publicKeyPem,policy,isolated,appControl,commands,canaries,volumes,"
            "enrollmentTokenSha256,company,systemFirewall,shieldOverrides,contactAt,modules,endpoints,pending,"
            "detections,detectionSeq,postureAt,restored,scanAt,scanning,aliveAt,selfVersion,selfHash,results,"
            "clamavCheckedAt,definitionsCheckedAt,definitions,dns,applicationFirewall,firewallBefore,pfTokens,"
            "logonCursor,idsCursor,idsLeases,idsOwned\n"
            "['firewall', 'web'] {'/Users/Shared/.x.docx': '" +
                std::string(64, 'a') +
                "'} 2023-11-14T22:13:20.000000005Z 2023-11-14T22:13:24.123456789Z Ejemplo <S.A.>\n");
  // Python has already decoded the escapes in its report, so the escaped form can only be seen in
  // the raw text.
  EXPECT_THAT(base::testing::ReadFile(path), HasSubstr("\\u003cS.A.\\u003e"));

  auto loaded = Load(path);
  ASSERT_THAT(loaded, IsOk());
  // Compares the JSON of both states, so a field that Load drops or alters shows up as a
  // difference in the text.
  EXPECT_EQ(base::json::MarshalIndent(*loaded), base::json::MarshalIndent(original));
}

TEST(State, ReadsOtherCaseAndUnknownKeys) {
  base::testing::TempDir dir;
  // SERVER and AgentID differ in case from the written keys, nuevo is unknown and must be ignored,
  // and the null contactAt must leave the optional empty.
  const std::string path =
      dir.Write("state.json", R"({"SERVER":"https://c","AgentID":"a","nuevo":{"x":1},"pending":[],"contactAt":null})");
  auto loaded = Load(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Server, "https://c");
  EXPECT_EQ(loaded->AgentID, "a");
  EXPECT_FALSE(loaded->ContactAt.has_value());
}

TEST(State, LoadFailures) {
  base::testing::TempDir dir;
  auto missing = Load(dir.Path("absent.json"));
  ASSERT_FALSE(missing.has_value());
  // Callers can tell a state that was never saved from one that cannot be read, so the two
  // failures must stay distinct.
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  // Damaged twice over: the closing brace is missing and server holds a number where a string
  // belongs.
  auto damaged = Load(dir.Write("state.json", R"({"server": 5)"));
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(base::IsNotExist(damaged.error()));
}

// Returns the permission bits together with the setuid, setgid and sticky bits; the mask drops the
// file type. lstat looks at a link itself and not at its target. If it fails, the zeroed info
// makes the result 0.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(State, SaveMakesTheFolderPrivate) {
  base::testing::TempDir dir;
  // Missing folders are created private.
  const std::string nested = dir.Path("a/b/state.json");
  ASSERT_THAT(State{}.Save(nested), IsOk());
  EXPECT_EQ(modeOf(dir.Path("a/b")), 0700u);
  EXPECT_EQ(modeOf(nested), 0600u);
  // A wider, unshared folder is narrowed.
  dir.Mkdir("wide", 0755);
  // Going from 0755 to 0700 takes away the read and search rights of group and others.
  ASSERT_THAT(State{}.Save(dir.Path("wide/state.json")), IsOk());
  EXPECT_EQ(modeOf(dir.Path("wide")), 0700u);
}

TEST(State, SaveRefusesSharedFolders) {
  base::testing::TempDir dir;
  // The third mode gives group and others no rights at all, so it shows that the sticky bit alone
  // is enough for a refusal.
  for (mode_t mode : {01777, 0777, 01700}) {
    // to_string writes the mode in decimal, so 01777 gives the folder shared1023. The names only
    // need to differ.
    const std::string folder = dir.Mkdir("shared" + std::to_string(mode), mode);
    EXPECT_THAT(State{}.Save(folder + "/state.json"), IsErrorWith("la carpeta del estado es compartida: " + folder));
    // A refusal must leave the folder as it was found: same mode, no document and no temporary.
    EXPECT_EQ(modeOf(folder), mode);
    EXPECT_FALSE(std::filesystem::exists(folder + "/state.json"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/state.json.tmp"));
  }
}

TEST(State, SaveNeverWritesThroughALink) {
  base::testing::TempDir dir;
  const std::string outside = dir.Write("outside", "intacto");
  dir.Mkdir("state", 0700);
  // The link sits at the name Save uses for its temporary. Opening that name and following the
  // link would overwrite the outside file.
  std::filesystem::create_symlink(outside, dir.Path("state/state.json.tmp"));
  ASSERT_THAT(State{}.Save(dir.Path("state/state.json")), IsOk());
  EXPECT_EQ(base::testing::ReadFile(outside), "intacto");
  // exists follows links and the target is still there, so a link left behind would be noticed
  // here too.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("state/state.json.tmp")));
  EXPECT_THAT(Load(dir.Path("state/state.json")), IsOk());
}

// A child that saves large documents without pause, killed at random
// moments, always leaves one whole document and at most one temporary.
TEST(State, KilledWriterLeavesAWholeDocument) {
  base::testing::TempDir dir;
  const std::string path = dir.Path("state/state.json");
  State big = fullState();
  // The extra identifiers make each save longer, which gives the kill a better chance of landing
  // in the middle of one.
  for (int i = 0; i < 3000; ++i) big.Commands.push_back("command-identifier-" + std::to_string(i));
  // Saved once before the first fork, so a child killed before finishing any save still leaves a
  // document to load.
  ASSERT_THAT(big.Save(path), IsOk());

  // The fixed seed repeats the same series of delays on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 40; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      State mine = big;
      for (uint64_t n = 0;; ++n) {
        mine.DetectionSeq = n;
        // _exit skips the exit handlers and buffers inherited from the test process. The parent
        // sees a normal exit instead of a signal, and the WIFSIGNALED check then fails the round.
        if (!mine.Save(path)) ::_exit(3);
      }
    }
    // Between 0 and 19999 microseconds, so just under 20 ms at most.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on round " << round;

    auto loaded = Load(path);
    ASSERT_THAT(loaded, IsOk()) << "round " << round;
    EXPECT_EQ(loaded->Commands.size(), big.Commands.size());
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.Path("state"))) ++files;
    // The document plus one temporary. The folder is not emptied between rounds, so temporaries
    // that piled up would break this limit.
    EXPECT_LE(files, 2u);
  }
}

// The DNS settings saved before a redirect come back byte for byte after the
// agent is killed, also when the files are not UTF-8.
TEST(State, DNSSnapshotKeepsTheFilesBytesThroughAKill) {
  base::testing::TempDir root;
  webfilter::SetLinuxRootForTesting(root.path());
  // Puts the real root back even when an ASSERT returns early. Declared after the temporary
  // directory, so it runs before that directory is removed.
  struct restoreRoot {
    ~restoreRoot() { webfilter::SetLinuxRootForTesting("/"); }
  } restore;
  enforce::testing::FakeTools tools;
  tools.Add("systemctl", "exit 0");
  // Not valid UTF-8: 0xe9 announces a three-byte sequence but is followed by a plain s. Such bytes
  // cannot stand as they are in JSON text, so the snapshot must encode them in a reversible way.
  const std::string resolvConf = "# r\xe9seau\nnameserver 192.0.2.1\nsearch caf\xf3.example\n";
  const std::string dropIn = "[Resolve]\n# \xff\xfe\nDNSSEC=no\n";
  const std::string ours = root.Path("etc/systemd/resolved.conf.d/vantor-dns.conf");
  struct Case {
    const char* name;
    bool resolved;
  };
  for (const Case c : {Case{"plain file", false}, Case{"systemd-resolved with a drop-in", true}}) {
    SCOPED_TRACE(c.name);
    if (c.resolved) {
      root.Write("etc/resolv.conf", "nameserver 127.0.0.53\n");
      root.Write("run/systemd/resolve/resolv.conf", "nameserver 192.0.2.53\n");
      root.Write("etc/systemd/resolved.conf.d/vantor-dns.conf", dropIn);
    } else {
      root.Write("etc/resolv.conf", resolvConf);
    }
    const std::string path = root.Path("state/state.json");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Read in the child, so the parent never holds the snapshot and can restore only from the
      // saved file.
      auto snapshot = webfilter::ReadSnapshot(base::Context(), "linux", webfilter::ExecOutput);
      if (!snapshot) ::_exit(2);
      State state;
      state.DNS = std::move(*snapshot);
      if (!state.Save(path)) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();  // until killed
    }
    ::close(ready[1]);
    base::UniqueFd saved(ready[0]);
    pollfd wait{.fd = saved.get(), .events = POLLIN, .revents = 0};
    char byte = 0;
    // If the child exits early, its write end closes and read returns 0, so said becomes false at
    // once instead of after 30 seconds. This depends on the parent having closed its own write
    // end.
    const bool said = ::poll(&wait, 1, 30'000) == 1 && ::read(saved.get(), &byte, 1) == 1;
    ::kill(child, SIGKILL);
    // The child is killed and collected before the assertions below, so a failed one does not
    // leave it paused forever.
    const auto status = base::testing::AwaitChild(child, std::chrono::seconds(30));
    ASSERT_TRUE(said) << "the child did not save";
    ASSERT_TRUE(status && WIFSIGNALED(*status));

    // What the redirect leaves, then the restore from the state file alone.
    root.Write("etc/resolv.conf", "nameserver 127.0.0.1\n");
    root.Write("etc/systemd/resolved.conf.d/vantor-dns.conf", "# Managed by Sentrovane web filter\n");
    auto loaded = Load(path);
    ASSERT_THAT(loaded, IsOk());
    ASSERT_TRUE(loaded->DNS && loaded->DNS->Linux);
    auto plan = webfilter::RestorePlan(*loaded->DNS);
    ASSERT_THAT(plan, IsOk());
    enforce::ExecRunner runner;
    ASSERT_THAT(enforce::Apply(base::Context(), runner, *plan), IsOk());
    if (c.resolved) {
      EXPECT_EQ(base::testing::ReadFile(ours), dropIn);
    } else {
      EXPECT_EQ(base::testing::ReadFile(root.Path("etc/resolv.conf")), resolvConf);
    }
    // Both cases save to the same path, so the second must not find the first one's document.
    std::filesystem::remove_all(root.Path("state"));
  }
}

TEST(State, EnrollmentToken) {
  State state;
  state.EnrollmentTokenSHA256 = enrollmentTokenSHA256("tok-123");
  // The published SHA-256 test value for abc, which pins the digest as lower-case hex with nothing
  // mixed in.
  EXPECT_EQ(enrollmentTokenSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(state.MatchesEnrollmentToken(""));
  EXPECT_TRUE(State{}.MatchesEnrollmentToken(""));
  EXPECT_TRUE(state.MatchesEnrollmentToken("tok-123"));
  EXPECT_FALSE(state.MatchesEnrollmentToken("tok-124"));
  // With no digest stored, a given token must not match.
  EXPECT_FALSE(State{}.MatchesEnrollmentToken("tok-123"));
}

TEST(State, LocalControl) {
  // A nullopt setting leaves the whole policy unset, which differs from a policy that carries a
  // value.
  auto withPolicy = [](std::string server, std::optional<std::string> setting) {
    State s;
    s.Server = std::move(server);
    if (setting) {
      s.Policy = protocol::Policy{.Kind = "policy"};
      s.Policy->Document.LocalControl = *setting;
    }
    return s;
  };
  // Without a server the answer is admins even though the policy says none.
  EXPECT_EQ(LocalControl(withPolicy("", "none")), "admins");
  EXPECT_EQ(LocalControl(withPolicy("", std::nullopt)), "admins");
  EXPECT_EQ(LocalControl(withPolicy("https://c", "admins")), "admins");
  // The comparison is case-sensitive: with a server, Admins is not admins and falls back to none,
  // as a missing policy does.
  EXPECT_EQ(LocalControl(withPolicy("https://c", "Admins")), "none");
  EXPECT_EQ(LocalControl(withPolicy("https://c", std::nullopt)), "none");
}

}  // namespace
}  // namespace agent
