// The local control socket of "vantor-agent run", its operations and the
// "local" and "configure-from-name" commands, end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_testing.h"
#include "system_files_testing.h"
#include "internal/agent/state.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/localapi/client.h"
#include "internal/localapi/localapi_testing.h"
#include "internal/localapi/wire.h"
#include "internal/testconsole/console.h"

namespace {

using clitest::Agent;
using clitest::ExitCode;
using clitest::FakeToolsPath;
using clitest::Started;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";

// The prefix and 43 equal characters, 47 in all, which is the exact shape of a token; another fill
// gives a different token.
std::string Token(char fill = 'A') { return "vtk_" + std::string(43, fill); }

// "vantor-agent run --dry-run" over dir/state/state.json, serving
// dir/run/agent.sock, with the stand-in tools (the local operations always
// execute their clean-up plans); the folders are open to other identities
// so that their clients connect. A local policy places decoys, which the
// service writes in /var/tmp: a test that sets one runs the service within
// clitest::WithPrivateSystemFiles.
class Service {
 public:
  // The two paths are set before the body runs because the environment and the arguments of the
  // process are built from them.
  explicit Service(const base::testing::TempDir& dir)
      : state(dir.Path("state/state.json")), socket(dir.Path("run/agent.sock")) {
    ::chmod(dir.path().c_str(), 0755);
    const std::vector<base::EnvChange> env = {{"VANTOR_AGENT_SOCKET", socket}, {"PATH", FakeToolsPath(dir)}};
    run.emplace(dir, std::vector<std::string>{"run", "--dry-run", "--state", state}, env);
    // Waits at most 500 times 10 ms, about five seconds, for the socket's file. If it never
    // appears, the check below fails with the service's log.
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(socket)) << run->Log();
  }
  // Every test that holds a Service therefore also checks that SIGTERM ends it with status 0.
  ~Service() {
    if (run) {
      EXPECT_EQ(run->Stop(SIGTERM), 0) << run->Log();
    }
  }

  // The local command against this service.
  base::RunOutput Local(std::vector<std::string> args, std::vector<base::EnvChange> env = {}) const {
    args.insert(args.begin(), "local");
    env.push_back({"VANTOR_AGENT_SOCKET", socket});
    return Agent(args, env);
  }
  // Uses the client library directly instead of starting a command. A failed call is recorded as a
  // test failure and gives an empty Response, so the test can go on.
  localapi::Response Call(const std::string& op, const std::string& policy = "") const {
    auto answer = localapi::Call(base::Context(), socket, op, "", "", "", policy);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(localapi::Response{});
  }
  // Reads the operations from local-api.log beside the state file, in the order written. The tests
  // rely on status and getProtection leaving no entry there, while refused changes do leave one.
  std::vector<std::string> AuditOps() const {
    std::vector<std::string> ops;
    std::istringstream lines(base::testing::ReadFile(fs::path(state).parent_path() / "local-api.log"));
    for (std::string line; std::getline(lines, line);) {
      auto v = base::json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v && v->find("op")) ops.push_back(v->find("op")->text());
    }
    return ops;
  }

  std::string state;
  std::string socket;
  // Optional because the process may start only after the folder's mode and the environment are
  // ready. Declared last, it is destroyed before the paths.
  std::optional<Started> run;
};

// A line that does not decode is recorded as a failure with its text, and the caller still gets a
// Response to compare.
localapi::Response Decode(const std::string& line) {
  localapi::Response r;
  EXPECT_TRUE(base::json::Unmarshal(line, r).has_value()) << line;
  return r;
}

// Covers what the command settles without a service: status 2 for wrong usage, status 1 when
// nothing answers on the socket.
TEST(LocalCommand, UsageAndTransportFailures) {
  base::testing::TempDir dir;
  auto out = Agent({"local"});
  EXPECT_EQ(ExitCode(out), 2);
  EXPECT_THAT(out.err, HasSubstr("uso: vantor-agent local status | getProtection | enroll --token-file ARCHIVO"));
  out = Agent({"local", "enroll"});
  EXPECT_EQ(ExitCode(out), 2);
  EXPECT_EQ(out.err, "enroll necesita --token-file\n");
  EXPECT_EQ(ExitCode(Agent({"local", "status", "--nonsense"})), 2);

  // The token file goes even when nobody answers.
  const std::string tokenFile = dir.Write("token.txt", " " + Token() + "\n");
  // No process serves this path, so the call fails after the token has been read.
  out = Agent({"local", "enroll", "--token-file", tokenFile}, {{"VANTOR_AGENT_SOCKET", dir.Path("nobody.sock")}});
  EXPECT_EQ(ExitCode(out), 1);
  EXPECT_THAT(out.err, HasSubstr("el servicio del agente no responde: "));
  EXPECT_FALSE(fs::exists(tokenFile));
}

TEST(LocalCommand, StatusesAndLocalPolicyThroughTheService) {
  VANTOR_REQUIRE_ROOT();
  // An ASSERT inside the lambda leaves only the lambda, not the test function around it.
  clitest::WithPrivateSystemFiles([] {
    base::testing::TempDir dir;
    Service service(dir);
    auto out = service.Local({"status"});
    EXPECT_EQ(ExitCode(out), 0) << out.err;
    localapi::Response status = Decode(out.out);
    EXPECT_TRUE(status.OK);
    EXPECT_FALSE(status.Enrolled);
    EXPECT_THAT(out.out, HasSubstr(R"("company":null)"));

    out = service.Local({"unenroll"});
    // A refusal gives status 1, yet the answer with its code is still printed on standard output.
    EXPECT_EQ(ExitCode(out), 1);
    EXPECT_EQ(Decode(out.out).Code, "not_enrolled");

    const std::string policy =
        dir.Write("policy.json", R"({"web":{"mode":"hosts","blockedDomains":["Bad.Example.com"]}})");
    out = service.Local({"setLocalPolicy", "--policy-file", policy});
    ASSERT_EQ(ExitCode(out), 0) << out.out << out.err;
    localapi::Response set = Decode(out.out);
    // The first local policy gets number 1, the number the agent's log and getProtection show
    // afterwards.
    EXPECT_EQ(set.Message, "política local 1 aplicada");
    ASSERT_TRUE(set.Policy.has_value());
    // The domain was written as Bad.Example.com and comes back in lower case, so the answer holds
    // the normalized policy and not the text sent.
    EXPECT_THAT(set.Policy->Web.BlockedDomains, ::testing::ElementsAre("bad.example.com"));
    // The agent starts again, now under the local policy.
    ASSERT_TRUE(service.run->AwaitLog("sin consola: política local 1\n")) << service.run->Log();

    out = service.Local({"getProtection"});
    EXPECT_EQ(ExitCode(out), 0);
    localapi::Response protection = Decode(out.out);
    EXPECT_TRUE(protection.Local);
    EXPECT_EQ(protection.PolicyVersion, 1);
    EXPECT_TRUE(protection.Shields["web"].On);

    // --clear wins over a policy file, which is not even read.
    out = service.Local({"setLocalPolicy", "--policy-file", dir.Path("missing.json"), "--clear"});
    EXPECT_EQ(ExitCode(out), 0) << out.out << out.err;
    EXPECT_FALSE(Decode(out.out).Local);
    EXPECT_FALSE(fs::exists(dir.Path("state/local-policy.json")));
    // Three entries for five calls: status and getProtection are not logged, the refused unenroll
    // is, and the second setLocalPolicy is the --clear.
    EXPECT_EQ(service.AuditOps(), (std::vector<std::string>{"unenroll", "setLocalPolicy", "setLocalPolicy"}));
  });
}

TEST(LocalService, DamagedStateStaysFatalAndUntouched) {
  base::testing::TempDir dir;
  dir.Write("state/state.json", "{no", 0600);
  ::chmod(dir.Path("state").c_str(), 0700);
  // The agent's own work fails on the damaged file, as the service always did.
  auto out = Agent({"run", "--state", dir.Path("state/state.json")}, {{"VANTOR_AGENT_SOCKET", dir.Path("run/a.sock")}});
  EXPECT_EQ(ExitCode(out), 1) << out.err;
  // The damaged file must keep its exact bytes; a fresh state written over it would lose whatever
  // could still be recovered.
  EXPECT_EQ(base::testing::ReadFile(dir.Path("state/state.json")), "{no");
  EXPECT_FALSE(fs::exists(dir.Path("state/local-policy.json")));
  EXPECT_FALSE(fs::exists(dir.Path("run/a.sock")));
}

TEST(LocalService, UnenrollLiftsIsolationAndTheAgentWaitsAgain) {
  testconsole::Console console(testconsole::PlainOptions());
  base::testing::TempDir dir;
  // The state is written by hand as that of an enrolled and isolated agent, using the console's
  // own identity and key so that its check-ins are accepted.
  agent::State state;
  state.Server = console.URL();
  state.AgentID = console.options().agent_id;
  state.AgentToken = console.options().agent_token;
  state.PublicKeyPEM = console.Key().PublicKeyPEM();
  state.Company = "Ejemplo";
  state.Isolated = true;
  // Saved before the service is created, because the process reads its identity at the start.
  ASSERT_TRUE(state.Save(dir.Path("state/state.json")).has_value());

  Service service(dir);
  // Waits until the agent is at work under its identity, so that unenroll meets a running agent
  // and not one still starting.
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", 1)) << service.run->Log();
  auto out = service.Local({"unenroll"});
  ASSERT_EQ(ExitCode(out), 0) << out.out << out.err << service.run->Log();
  localapi::Response answer = Decode(out.out);
  EXPECT_FALSE(answer.Enrolled);
  // The answer still names the company that was left, although the identity is gone by then.
  EXPECT_EQ(answer.Company, "Ejemplo");
  EXPECT_FALSE(fs::exists(service.state));
  const std::string recorded = base::testing::ReadFile(dir.Path("calls.txt"));
  EXPECT_THAT(recorded, HasSubstr("nft delete table inet vantor_policy"));
  EXPECT_THAT(recorded, HasSubstr("nft delete table inet vantor_isolate"));
  // The farewell may come in any check-in after the first, so all their bodies are searched for
  // the event.
  bool farewell = false;
  for (const auto& request : console.Requests("/v1/fleet/checkin")) {
    farewell = farewell || request.body.find("agent.unenrolled_locally") != std::string::npos;
  }
  EXPECT_TRUE(farewell);
  // Without identity the agent waits, and the service still answers.
  EXPECT_FALSE(service.Call("status").Enrolled);
  EXPECT_EQ(service.AuditOps(), (std::vector<std::string>{"unenroll"}));
}

TEST(LocalService, EnrolmentOverALocalPolicyRestartsTheAgentEnrolled) {
  VANTOR_REQUIRE_ROOT();
  clitest::WithPrivateSystemFiles([] {
    testconsole::Console console(testconsole::PlainOptions());
    base::testing::TempDir dir;
    Service service(dir);
    // With neither a file nor --clear the policy goes out as an empty text, and the service still
    // makes local policy 1 of it.
    ASSERT_EQ(ExitCode(service.Local({"setLocalPolicy"})), 0);
    ASSERT_TRUE(service.run->AwaitLog("sin consola: política local 1\n")) << service.run->Log();

    const std::string tokenFile = dir.Write("token.txt", Token() + "\n");
    // The two slashes at the end must be dropped: the answer and the later status are compared
    // with the console's plain URL.
    auto out = service.Local({"enroll", "--token-file", tokenFile, "--server", console.URL() + "//"});
    ASSERT_EQ(ExitCode(out), 0) << out.out << out.err << service.run->Log();
    localapi::Response answer = Decode(out.out);
    EXPECT_TRUE(answer.Enrolled);
    EXPECT_EQ(answer.Company, "Ejemplo");
    EXPECT_EQ(answer.Console, console.URL());
    EXPECT_FALSE(fs::exists(tokenFile));
    // Enrolment ends the local policy, whose file must not remain beside the new identity.
    EXPECT_FALSE(fs::exists(dir.Path("state/local-policy.json")));
    // The agent starts again with the new identity and reports the enrolment.
    ASSERT_TRUE(console.AwaitRequests("/v1/fleet/checkin", 1)) << service.run->Log();
    // The event has to be in the very first check-in, so it was stored before the agent started
    // again.
    EXPECT_THAT(console.Requests("/v1/fleet/checkin")[0].body, HasSubstr("agent.enrolled_locally"));
    auto saved = agent::Load(service.state);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->AgentID, "agent-1");
    EXPECT_EQ(service.Call("status").Console, console.URL());
    EXPECT_EQ(service.AuditOps(), (std::vector<std::string>{"setLocalPolicy", "enroll"}));
  });
}

TEST(LocalService, ClientsUnderOtherIdentities) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  clitest::WithPrivateSystemFiles([] {
    base::testing::TempDir dir;
    const std::string script = localapi::testing::PeerScript(dir, LOCALAPI_TESTDATA_DIR);
    Service service(dir);
    // The identity is passed to the script as uid, gid and supplementary groups, with "-" for no
    // groups. An empty code means that the change is accepted.
    struct Case {
      const char* name;
      std::vector<std::string> identity;  // uid, gid, groups
      std::string code;
    } cases[] = {
        {"no account", {"3999041", "3999041", "-"}, "admin_required"},
        {"80 supplementary", {"3999042", "3999042", "80"}, ""},
        {"80 primary", {"3999043", "80", "-"}, ""},
        {"uid 0", {"0", "0", "-"}, ""},
    };
    // Each request is the same policy change, so the answers differ only by who asks. Group 80 is
    // enough as primary or as supplementary group; an unknown uid without it is refused.
    for (const Case& c : cases) {
      std::vector<std::string> argv = {kPython, script, "request", service.socket};
      argv.insert(argv.end(), c.identity.begin(), c.identity.end());
      auto out = base::testing::RunTool(argv, R"({"op":"setLocalPolicy","policy":{"ids":{"mode":"block"}}})"
                                              "\n");
      localapi::Response answer = Decode(out.out);
      EXPECT_EQ(answer.Code, c.code) << c.name << ": " << out.out << out.err;
    }
    // All four requests are logged, the refused one too. Only the three accepted ones raise the
    // policy's number, hence version 3 in the file.
    EXPECT_EQ(service.AuditOps().size(), 4u);
    EXPECT_THAT(base::testing::ReadFile(dir.Path("state/local-policy.json")), HasSubstr("\"version\": 3"));
  });
}

TEST(LocalService, HostileClientsOfOneUserDoNotStarveAnother) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL(kPython);
  base::testing::TempDir dir;
  const std::string script = localapi::testing::PeerScript(dir, LOCALAPI_TESTDATA_DIR);
  Service service(dir);
  const int pid = service.run->process().pid();
  // Taken before the hostile clients connect, as the base for the thread limit below.
  const size_t before = localapi::testing::ThreadsOf(pid);

  base::RunOutput hostile;
  // The thread writes hostile and the test reads it only after join, so the two never touch it at
  // once. A jthread also joins when destroyed, so leaving early cannot abandon it.
  std::jthread attacker([&] {
    hostile = base::testing::RunTool({kPython, script, "hostile", service.socket, "3999051", "100", "4"});
  });
  // Gives the hostile clients time to take up their connections before the measured calls begin.
  std::this_thread::sleep_for(500ms);
  int audited = 0;
  size_t most = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(service.Call("status").OK);
    // Refused each time for lack of an identity, but logged each time, so audited counts the
    // entries to expect.
    EXPECT_EQ(service.Call("unenroll").Code, "not_enrolled");
    ++audited;
    // Keeps the highest thread count seen during the run; a single reading at the end could miss a
    // peak.
    most = std::max(most, localapi::testing::ThreadsOf(pid));
  }
  attacker.join();
  // More than five rounds must fit into the three seconds; if this user had to wait behind the
  // hostile clients, there would be fewer.
  EXPECT_GT(audited, 5);
  // The server's connection workers are bounded; never one per hostile client.
  EXPECT_LE(most, before + 34) << "before " << before;
  // Equality works both ways: no entry of this user is lost, and the hostile clients add none.
  EXPECT_EQ(service.AuditOps().size(), static_cast<size_t>(audited));
  EXPECT_THAT(hostile.out + hostile.err, ::testing::IsEmpty());
}

// Cleanup must delete the local policy and its state whether or not the policy can be read, but
// only a readable one can be undone first.
TEST(Cleanup, LeavesALocalPolicy) {
  base::testing::TempDir dir;
  const std::string path = FakeToolsPath(dir);
  const std::string calls = dir.Path("calls.txt");
  const std::string state = dir.Path("state/state.json");
  // The field undone says whether any tool is expected to be called. The mode "everything" makes
  // the second policy unreadable.
  struct Case {
    const char* name;
    std::string policy;
    bool undone;
  } cases[] = {
      {"valid", R"({"version":2,"policy":{"firewall":{"rules":null,"system":false}}})", true},
      {"unreadable", R"({"version":2,"policy":{"web":{"mode":"everything"}}})", false},
  };
  for (const Case& c : cases) {
    ::unlink(calls.c_str());
    dir.Write("state/local-policy.json", c.policy, 0600);
    dir.Write("state/local-state.json", "{}", 0600);
    auto out = Agent({"cleanup", "--state", state}, {{"PATH", path}});
    EXPECT_EQ(ExitCode(out), 0) << c.name << out.err;
    EXPECT_FALSE(fs::exists(dir.Path("state/local-policy.json"))) << c.name;
    EXPECT_FALSE(fs::exists(dir.Path("state/local-state.json"))) << c.name;
    // The record of calls is removed before each case, so its presence here means that this run
    // called a tool.
    EXPECT_EQ(fs::exists(calls), c.undone) << c.name;
    if (!c.undone) {
      EXPECT_THAT(out.err, HasSubstr("política local ilegible, se borra sin deshacer: ")) << c.name;
    }
  }
}

// A token counts only when it is the single one and stands in the file's own name, not in a
// folder's.
TEST(ConfigureFromName, TakesTheOneTokenOfTheName) {
  base::testing::TempDir dir;
  const std::string state = dir.Path("state/state.json");
  const std::string token = Token('b');
  // Empty means that no token is taken. In the name ending in "Z.pkg", 44 token characters follow
  // the prefix instead of 43, so it is refused; in the first name the dot ends the token after
  // exactly 43.
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"/Volumes/Instalar/Sentrovane-" + token + ".pkg", token},
      {"C:\\Descargas\\agente-" + token + ".msi", token},
      {"x" + token, token},  // the character before is not looked at
      {token + "-" + Token('c') + ".pkg", ""},
      {token + "Z.pkg", ""},
      {"/ruta/" + token + "/instalador.pkg", ""},
  };
  for (const auto& c : cases) {
    ::unlink(dir.Path("state/enroll.json").c_str());
    auto out = Agent({"configure-from-name", "--state", state, "--name", c.name, "--server", "https://c.example"});
    EXPECT_EQ(ExitCode(out), 0) << c.name << out.err;
    std::string written;
    // A missing file is read as an empty object, which has no token, so written stays empty and
    // matches the refused cases.
    if (auto request = base::json::Parse(base::ReadFile(dir.Path("state/enroll.json")).value_or("{}"))) {
      if (auto* t = request->find("token")) written = t->text();
    }
    EXPECT_EQ(written, c.want) << c.name;
  }
}

// Three runs on one state folder: a name without a token, a good name, and a good name on an
// enrolled machine. All end with status 0, so the message and the request file tell them apart.
TEST(ConfigureFromName, WritesTheRequestUnlessEnrolled) {
  base::testing::TempDir dir;
  const std::string state = dir.Path("state/state.json");
  auto out = Agent({"configure-from-name", "--state", state, "--name", "/tmp/instalador.pkg"});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("el nombre del instalador no trae token de enrolamiento"));
  EXPECT_FALSE(fs::exists(dir.Path("state/enroll.json")));

  // A server of blanks only does not stop the request; it still names a server, which the message
  // must repeat.
  out = Agent({"configure-from-name", "--state", state, "--name", "Sentrovane-" + Token() + ".pkg", "--server", "  "});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  auto request = base::json::Parse(base::testing::ReadFile(dir.Path("state/enroll.json")));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->find("token")->text(), Token());
  EXPECT_THAT(out.err,
              HasSubstr("enrolamiento por el nombre del instalador preparado para " + request->find("server")->text()));

  // Removes the request of the run before, so that the last check can only find one written by the
  // third run.
  ASSERT_EQ(::unlink(dir.Path("state/enroll.json").c_str()), 0);
  agent::State enrolled;
  // A saved state with nothing but a server already counts as enrolled here, and the token in the
  // name is then left unused.
  enrolled.Server = "https://c.invalid";
  ASSERT_TRUE(enrolled.Save(state).has_value());
  out = Agent({"configure-from-name", "--state", state, "--name", "Sentrovane-" + Token() + ".pkg"});
  EXPECT_EQ(ExitCode(out), 0) << out.err;
  EXPECT_THAT(out.err, HasSubstr("el equipo ya está enrolado: el token del nombre del instalador no se usa"));
  EXPECT_FALSE(fs::exists(dir.Path("state/enroll.json")));
}

}  // namespace
