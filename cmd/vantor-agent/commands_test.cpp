/*
 * Runs the commands against real files in temporary folders and checks what they leave behind:
 * contents, permissions and recorded tool calls. Enroll and Once talk to a test console inside
 * this process, which keeps the requests it received for later checks. Other tests write a state
 * file with agent::State and let the program read it, so both sides must agree on the saved
 * format. The last test calls the token patterns directly, without starting the program.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "cli_testing.h"
#include "enrollment_token.h"
#include "internal/agent/state.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/testconsole/console.h"

namespace {

using clitest::Agent;
using clitest::ExitCode;
namespace fs = std::filesystem;

// Keeps the set-id and sticky bits besides the permissions, so a shared folder shows as 01777 and
// not 0777. If stat fails, the test is marked failed and the result is 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Configure, WritesTheRequestPrivately) {
  base::testing::TempDir dir;
  // The folder "estado" does not exist yet; configure has to create it, and the 0700 check below
  // covers that.
  const std::string state = dir.Path("estado/state.json");
  // The token comes from the environment when the flag is absent.
  auto out = Agent({"configure", "--state", state, "--server", "https://c.invalid"},
                   {{"VANTOR_ENROLL_TOKEN", "tok-env"}});
  ASSERT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_EQ(out.out + out.err, "");
  const std::string request = dir.Path("estado/enroll.json");
  // Compared as exact text, so the order of the keys and the absence of spaces count too.
  EXPECT_EQ(base::testing::ReadFile(request), R"({"server":"https://c.invalid","token":"tok-env"})");
  EXPECT_EQ(ModeOf(request), 0600u);
  EXPECT_EQ(ModeOf(dir.Path("estado")), 0700u);

  // Again, with the flag: the file is replaced and stays private.
  ::chmod(request.c_str(), 0644);
  // Both sources are set to different values, which shows that the flag wins over the environment.
  out = Agent({"configure", "--state", state, "--server", "https://d.invalid", "--token", "tok-flag"},
              {{"VANTOR_ENROLL_TOKEN", "tok-env"}});
  ASSERT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_EQ(base::testing::ReadFile(request), R"({"server":"https://d.invalid","token":"tok-flag"})");
  // The file had been widened to 0644, and opening an existing file does not change its mode, so
  // this passes only if configure narrows it explicitly.
  EXPECT_EQ(ModeOf(request), 0600u);
}

// A state path without any folder part must still give a usable folder for enroll.json.
TEST(Configure, ABareStateFileNameIsInTheCurrentFolder) {
  base::testing::TempDir dir;
  const std::string folder = dir.Mkdir("aqui", 0700);
  // Agent puts the program first in the argument list, so base::Run is called directly here to let
  // env -C change the working folder beforehand.
  auto out = base::Run(base::Context(),
                       {.argv = {"env", "-C", folder, AGENT_PATH, "configure", "--state", "state.json", "--server",
                                 "https://c.invalid", "--token", "t"}},
                       {.capture = base::Capture::kSeparate});
  ASSERT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_EQ(base::testing::ReadFile(folder + "/enroll.json"), R"({"server":"https://c.invalid","token":"t"})");
}

TEST(Configure, RefusesASharedFolder) {
  base::testing::TempDir dir;
  // World-writable with the sticky bit, like a system's temporary folder.
  const std::string shared = dir.Mkdir("compartida", 01777);
  auto out = Agent({"configure", "--state", shared + "/state.json", "--server", "https://c.invalid", "--token", "t"});
  EXPECT_EQ(ExitCode(out), 1);
  EXPECT_NE(out.err.find("la carpeta del estado es compartida"), std::string::npos) << out.err;
  // The refusal must leave the folder as it was: narrowing it would lock out its other users.
  EXPECT_EQ(ModeOf(shared), 01777u);
  EXPECT_FALSE(fs::exists(shared + "/enroll.json"));
}

TEST(Enroll, EnrolsAndStatusSummarises) {
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  // No --token here: enroll accepts the token from the environment just as configure does.
  auto out = Agent({"enroll", "--state", state, "--server", console.URL()}, {{"VANTOR_ENROLL_TOKEN", "tok-1"}});
  ASSERT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_EQ(out.out, "enrolado: agent-1\n");
  // Guards the index below: without a recorded request, element 0 would not exist.
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/enroll", 1));
  EXPECT_NE(console.Requests("/v1/fleet/enroll")[0].body.find("\"token\":\"tok-1\""), std::string::npos);

  out = Agent({"status", "--state", state});
  ASSERT_EQ(ExitCode(out), 0) << out.err;
  // The server address is joined in because it is known only at run time. Version 0 stands for a
  // state that has no policy yet.
  EXPECT_EQ(out.out, R"({"agentId":"agent-1","isolated":false,"policyVersion":0,"server":")" + console.URL() +
                         "\"}\n");
}

TEST(Once, RunsOneCheckin) {
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  // Once needs an enrolled state, so this step must succeed before the real check starts.
  ASSERT_EQ(ExitCode(Agent({"enroll", "--state", state, "--server", console.URL(), "--token", "t"})), 0);
  auto out = Agent({"once", "--state", state, "--dry-run"});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  // Exactly one: a second check-in would mean that the command loops as the service does.
  EXPECT_EQ(console.Requests("/v1/fleet/checkin").size(), 1u);
  // Not live: nothing waits on the live channel.
  EXPECT_EQ(console.Requests("/v1/fleet/wait").size(), 0u);
}

TEST(AuthorizeRemoval, TamperProtectionNeedsACode) {
  base::testing::TempDir dir;
  const std::string path = dir.Path("state.json");
  agent::State state;
  state.Server = "https://c.invalid";
  state.AgentID = "a-1";
  // Creates a policy with default values, so the first run shows that merely having a policy does
  // not demand a code.
  state.Policy.emplace();
  ASSERT_TRUE(state.Save(path).has_value());
  auto out = Agent({"authorize-removal", "--state", path});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_EQ(out.out + out.err, "");

  state.Policy->Document.Tamper.Enabled = true;
  // The program runs as a separate process and sees only the file, so the change has to be saved
  // before the next call.
  ASSERT_TRUE(state.Save(path).has_value());
  out = Agent({"authorize-removal", "--state", path});
  EXPECT_EQ(ExitCode(out), 1);
  EXPECT_NE(out.err.find("desinstalación rechazada: la política exige un código de desinstalación de la consola\n"),
            std::string::npos)
      << out.err;
}

// The command cannot succeed on this platform, so status 1 is expected and the compiled file is
// the evidence that the database was handled first.
TEST(Prefilter, CompilesTheCacheBeforeFailing) {
  base::testing::TempDir dir;
  const std::string db = dir.Mkdir("clamdb");
  // Copied because the cache is written next to the signatures; the shared test data stays
  // unchanged.
  fs::copy_file(std::string(SHARED_TESTDATA_DIR) + "/clamav-signed/test-6.cvd", db + "/test-6.cvd");
  auto out = Agent({"prefilter", "--clamdb", db});
  EXPECT_EQ(ExitCode(out), 1);
  EXPECT_NE(out.err.find("VantorFlt solo existe en Windows\n"), std::string::npos) << out.err;
  EXPECT_TRUE(fs::exists(db + "/compiled.svclam"));
  EXPECT_EQ(out.out, "");
}

TEST(Cleanup, DryRunStillActs) {
  base::testing::TempDir dir;
  const std::string state = dir.Path("state.json");
  // The update folder lies beside the state file; cleanup finds it from the --state path alone.
  dir.Write("update/0.9.0/vantor-agent", "x");
  // Not enrolled: the update folder goes and nothing else is owed.
  auto out = Agent({"cleanup", "--state", state, "--dry-run"});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_FALSE(fs::exists(dir.Path("update")));

  // Enrolled: the agent's undo runs through the executing runner (stand-in
  // tools on PATH record the calls) and the state is kept.
  agent::State saved;
  saved.Server = "https://c.invalid";
  saved.AgentID = "a-1";
  saved.PublicKeyPEM = testconsole::Signer().PublicKeyPEM();
  ASSERT_TRUE(saved.Save(state).has_value());
  // The first run removed the folder, so it is made again to check its removal on the enrolled
  // path as well.
  dir.Write("update/slot.json", "{}");
  const std::string calls = dir.Path("calls.txt");
  const std::string fake = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + calls + "'\n";
  dir.Write("bin/nft", fake, 0755);
  dir.Write("bin/rm", fake, 0755);
  dir.Write("bin/modprobe", fake, 0755);
  const std::string path = dir.Path("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  out = Agent({"cleanup", "--state", state, "--dry-run"}, {{"PATH", path}});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_FALSE(fs::exists(dir.Path("update")));
  const std::string recorded = base::testing::ReadFile(calls);
  // Recorded despite --dry-run, which shows that cleanup ignores the flag.
  EXPECT_NE(recorded.find("nft delete table inet vantor_policy"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("rm -f "), std::string::npos) << recorded;
  // Cleanup saves the state again and does not delete it, so the agent keeps its identity.
  auto after = agent::Load(state);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->AgentID, "a-1");
}

TEST(EnrollmentToken, Patterns) {
  // After "vtk_" come 40 + 3 = 43 characters, the last three covering a small letter, a hyphen and
  // an underscore.
  const std::string token = "vtk_" + std::string(40, 'A') + "a-_";
  struct Case {
    std::string text;
    bool exact;
    bool within;
  } cases[] = {
      {token, true, true},
      {"Instalar-" + token + ".pkg", false, true},
      {token + "x", false, true},
      {"vtk_" + std::string(42, 'A'), false, false},
      {"abc_" + std::string(43, 'A'), false, false},
      {"vtk_" + std::string(42, 'A') + "!", false, false},
  };
  // regex_match must use up the whole text, regex_search any part of it. With one extra "x" the
  // first fails, but the second still finds the 43 characters; with only 42 both fail.
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(c.text, cli::EnrollmentTokenExact()), c.exact) << c.text;
    EXPECT_EQ(std::regex_search(c.text, cli::EnrollmentTokenWithin()), c.within) << c.text;
  }
}

}  // namespace
