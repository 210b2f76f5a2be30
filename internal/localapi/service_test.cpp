/*
 * Drives the local service in a temporary folder and checks its answers together with the files it
 * leaves there. Most cases call an operation directly or through Handle, with an administrator or
 * an ordinary user as the peer; a few send requests over the real socket. State files are written
 * by hand before a call, so each test chooses whether the computer is enrolled, under a local
 * policy, damaged or without identity. The console is either a replaced Enroll function or a
 * scripted test console. No agent runs here, so module states and pending events are the ones a
 * test has saved.
 */
#include "internal/localapi/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

#include "internal/agent/state.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/definitions/definitions_testing.h"
#include "internal/localapi/client.h"
#include "internal/localapi/local_policy.h"
#include "internal/localapi/localapi_service_testing.h"
#include "internal/localapi/localapi_testing.h"
#include "internal/testconsole/console.h"

namespace localapi {
namespace {

using base::testing::IsOk;
using base::testing::TempDir;
using ::testing::HasSubstr;
using testing::kAdmin;
using testing::kUser;
using testing::newService;
using testing::policyRequest;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::string wire(const Response& r) { return MarshalJSON(r); }

// Splits on newlines, so a final newline adds no empty last entry and the size of the result is
// the number of lines written.
std::vector<std::string> linesOf(const std::string& path) {
  std::istringstream text(base::testing::ReadFile(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// The state carries no policy, no modules and no definitions; tests that need them add them before
// saving. An enrolled computer without a policy is a case of its own: changing its shields is
// answered "managed".
agent::State enrolledState(std::string server = "https://c.invalid") {
  agent::State state;
  state.Server = std::move(server);
  state.AgentID = "a-1";
  state.AgentToken = "secret";
  state.PublicKeyPEM = testconsole::Signer().PublicKeyPEM();
  state.Company = "Ejemplo";
  return state;
}

// An enrolment that saves a state as the console would give it.
LocalService::Enroller savingEnroll(std::vector<std::string>* servers = nullptr) {
  // The function keeps the bare pointer, so the caller's vector must live as long as the service
  // may enrol. The path is the one the service passes in, which need not be its final state file.
  return [servers](const base::Context&, std::string_view server, std::string_view,
                   const std::string& path) -> base::Result<agent::State> {
    if (servers) servers->emplace_back(server);
    agent::State state = enrolledState(std::string(server));
    if (auto saved = state.Save(path); !saved) return base::Fail(saved.error());
    return state;
  };
}

TEST(Status, WithoutIdentityDamagedAndEnrolled) {
  TempDir dir;
  auto service = newService(dir);
  const std::string version(service->Version);
  EXPECT_EQ(wire(service->Handle(base::Context(), kUser, {.Op = "status"})),
            R"({"ok":true,"enrolled":false,"company":null,"device":"equipo","version":")" + version +
                R"(","managed":false})");

  // Cut-off JSON stands for a damaged state. The answer turns to ok false, yet still names the
  // device and the version, because neither depends on the state file.
  dir.Write("agent/state.json", "{no");
  EXPECT_EQ(
      wire(service->status()),
      R"({"ok":false,"code":"failed","message":"no se pudo leer el estado del agente","enrolled":false,"company":null,"device":"equipo","version":")" +
          version + R"(","managed":false})");

  // Saving a whole state over the damaged file is enough to recover: status reads the folder again
  // on the next call, with nothing to reset in the service.
  agent::State state = enrolledState();
  state.Modules = {{"web", "activo"}};
  state.ContactAt = base::Time::Unix(1700000000);
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  Response answer = service->status();
  EXPECT_TRUE(answer.OK);
  EXPECT_TRUE(answer.Enrolled);
  EXPECT_EQ(answer.Company, "Ejemplo");
  EXPECT_EQ(answer.Console, "https://c.invalid");
  EXPECT_EQ(answer.Modules.at("web"), "activo");
  EXPECT_EQ(answer.LastContact, base::Time::Unix(1700000000));
}

TEST(Protection, WithoutIdentity) {
  TempDir dir;
  auto service = newService(dir);
  Response answer = service->Handle(base::Context(), kUser, {.Op = "getProtection"});
  EXPECT_TRUE(answer.OK);
  EXPECT_FALSE(answer.Enrolled);
  EXPECT_FALSE(answer.Managed);
  EXPECT_EQ(answer.LocalControl, "admins");
  ASSERT_EQ(answer.Shields.size(), 6u);
  // Without identity or local policy nothing protects the computer, so the shields must be listed
  // as off instead of being left out.
  for (const auto& [name, shield] : answer.Shields) {
    EXPECT_FALSE(shield.On) << name;
    EXPECT_EQ(shield.State, "off") << name;
  }
  EXPECT_THAT(wire(answer), HasSubstr(R"("detections":[],"lastEventId":0})"));
  // Reading operations leave no audit line, and the log file is not even created for them.
  EXPECT_FALSE(fs::exists(dir.Path("agent/local-api.log")));
}

TEST(Protection, EnrolledAndLocalStates) {
  TempDir dir;
  auto service = newService(dir);
  agent::State state = enrolledState();
  state.Policy = protocol::Policy{.Kind = "policy", .Version = 2};
  state.Policy->Document.LocalControl = "admins";
  state.Policy->Document.IDS.Enabled = true;
  // A module's state is one text with an optional reason after the colon: "apagado: sin
  // evidencias" must come out as state "off" with the detail "sin evidencias".
  state.Modules = {{"ids", "apagado: sin evidencias"}, {"web", "activo"}};
  state.DetectionSeq = 9;
  // One detection is from now and the other from 1000 seconds after the epoch, so only the first
  // falls within the last 24 hours.
  state.Detections = {protocol::Detection{.ID = 9, .Time = base::Time::Now(), .Kind = "web", .Action = "blocked"},
                      protocol::Detection{.ID = 1, .Time = base::Time::Unix(1000), .Kind = "scan"}};
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  Response answer = service->protection();
  EXPECT_TRUE(answer.Managed);
  EXPECT_EQ(answer.LocalControl, "admins");
  EXPECT_EQ(answer.Protection["ids"], (ModuleState{"off", "sin evidencias"}));
  // The shield is On because the policy enables it, while its state is "off" because the module
  // reports so. Keeping both lets a caller tell a shield that was switched off from one that could
  // not start.
  EXPECT_EQ(answer.Shields["ids"], (Shield{true, "", "off", "sin evidencias"}));
  ASSERT_TRUE(answer.Detections.has_value());
  ASSERT_EQ(answer.Detections->size(), 1u);  // the last 24 hours only
  // The last id follows the state's DetectionSeq of 9, not the number of detections returned,
  // which is 1.
  EXPECT_EQ(answer.LastEventID, 9u);
  EXPECT_TRUE(answer.Events.empty());

  // Under a local policy the newest 20 events come too, newest first.
  ASSERT_EQ(::unlink(service->StatePath.c_str()), 0);
  // With the state file gone the computer has no identity, so the same call now takes the local
  // branch and writes a local policy.
  ASSERT_TRUE(service->setLocalPolicy(base::Context(), kAdmin, policyRequest("")).OK);
  agent::State local;
  // Events are appended oldest first, e0 to e24. The newest 20 in reverse order run from e24 down
  // to e5, and e4 to e0 are left out.
  for (int i = 0; i < 25; ++i) local.Pending.push_back(protocol::Event{.Kind = "e" + std::to_string(i)});
  ASSERT_THAT(local.Save(LocalStatePath(service->StatePath)), IsOk());
  answer = service->protection();
  EXPECT_FALSE(answer.Managed);
  ASSERT_EQ(answer.Events.size(), 20u);
  EXPECT_EQ(answer.Events.front().Kind, "e24");
  EXPECT_EQ(answer.Events.back().Kind, "e5");
}

TEST(SetLocalPolicy, WithoutIdentityWritesVersionsOfThePersonalDefault) {
  TempDir dir;
  auto service = newService(dir);
  // Asking twice with no patch gives the same policy but a new version, 1 and then 2: the version
  // counts the times a policy was applied, not its differences.
  for (int version : {1, 2}) {
    Response answer = service->Handle(base::Context(), kAdmin, {.Op = "setLocalPolicy"});
    ASSERT_TRUE(answer.OK) << wire(answer);
    EXPECT_EQ(answer.Message, "política local " + std::to_string(version) + " aplicada");
    EXPECT_TRUE(answer.Local);
    EXPECT_EQ(answer.PolicyVersion, version);
    EXPECT_EQ(answer.Policy, protocol::PersonalDefault());
    EXPECT_TRUE(answer.Shields["files"].On);
    // The shield is already on in the policy, but no agent has reported on its module yet, so the
    // detail says it is starting.
    EXPECT_EQ(answer.Shields["files"].Detail, "arrancando");
    auto [stored, read] = readLocalPolicy(service->StatePath);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(stored.Version, version);
    // The policy records the peer's user name, here the administrator's.
    EXPECT_EQ(stored.SetBy, "ana");
  }
  // A patch with a member the policy does not have changes nothing.
  Response refused = service->Handle(base::Context(), kAdmin, policyRequest(R"({"usb":{"usbStorage":"block"}})"));
  EXPECT_EQ(refused.Code, "bad_request");
  EXPECT_THAT(refused.Message, StartsWith("política no válida: "));
  // The version staying at 2 shows the refusal came before anything was written; a rejected patch
  // must not use up a version.
  EXPECT_EQ(readLocalPolicy(service->StatePath).first.Version, 2);
}

TEST(SetLocalPolicy, TheLastVersionIsNeverPassed) {
  TempDir dir;
  auto service = newService(dir);
  ASSERT_TRUE(service->Handle(base::Context(), kAdmin, {.Op = "setLocalPolicy"}).OK);
  auto [stored, read] = readLocalPolicy(service->StatePath);
  ASSERT_THAT(read, IsOk());
  // The next version would be one past the largest 64-bit integer. Adding one would overflow, so
  // the service has to refuse before it counts up.
  stored.Version = std::numeric_limits<int64_t>::max();
  ASSERT_THAT(writeLocalPolicy(service->StatePath, stored), IsOk());
  const std::string before = base::testing::ReadFile(dir.Path("agent/local-policy.json"));

  // The patch itself is valid, so the version is the only reason left for the refusal.
  Response answer = service->Handle(base::Context(), kAdmin, policyRequest(R"({"ids":{"enabled":false}})"));
  EXPECT_EQ(answer.Code, "failed");
  EXPECT_EQ(answer.Message,
            "no se pudo guardar la política local: la versión de la política local no puede crecer más");
  // The comparison covers the file's bytes, so a rewrite with the same version but other contents
  // would be noticed too.
  EXPECT_EQ(base::testing::ReadFile(dir.Path("agent/local-policy.json")), before);
}

TEST(SetLocalPolicy, Refusals) {
  TempDir dir;
  auto service = newService(dir);
  // The patch is harmless and the loop is there, so only the caller's rights can cause this
  // refusal.
  Response answer = service->setLocalPolicy(base::Context(), kUser, policyRequest("{}"));
  EXPECT_EQ(answer.Code, "admin_required");
  EXPECT_EQ(answer.Message, "cambiar la protección del equipo requiere un administrador");

  auto noLoop = newService(dir);
  // A service without the pausing loop must refuse: changing the policy rewrites files the agent
  // works with, and nothing would stop the agent meanwhile.
  noLoop->Pause = nullptr;
  EXPECT_EQ(noLoop->setLocalPolicy(base::Context(), kAdmin, policyRequest("{}")).Message,
            "el servicio no puede detener el agente");

  // A damaged state file is no reason to take the local branch.
  dir.Write("agent/state.json", "{no");
  answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest("{}"));
  EXPECT_EQ(answer.Code, "failed");
  EXPECT_EQ(answer.Message, "no se pudo leer el estado del agente");
  // Had the damaged file been taken for a computer without identity, a local policy would now lie
  // beside the state of a possibly enrolled one.
  EXPECT_FALSE(fs::exists(dir.Path("agent/local-policy.json")));
}

TEST(SetLocalPolicy, ClearWithoutPolicyRemovesALeftoverLocalState) {
  TempDir dir;
  auto service = newService(dir);
  // A local state without its policy is what an interrupted clearing could leave behind. Clearing
  // again must finish the removal and not answer that there is nothing to clear.
  ASSERT_THAT(agent::State().Save(LocalStatePath(service->StatePath)), IsOk());
  Response answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest("null"));
  EXPECT_TRUE(answer.OK) << wire(answer);
  EXPECT_FALSE(answer.Local);
  EXPECT_EQ(answer.LocalControl, "admins");
  EXPECT_FALSE(fs::exists(LocalStatePath(service->StatePath)));
}

TEST(SetLocalPolicy, ClearUndoesWhatTheLocalPolicyChanged) {
  TempDir dir;
  auto service = newService(dir);
  ASSERT_TRUE(service->setLocalPolicy(base::Context(), kAdmin, policyRequest("")).OK);
  // A policy of "null" clears the local policy, whereas a request without one applies the personal
  // default.
  Response answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest("null"));
  EXPECT_TRUE(answer.OK) << wire(answer);
  // The cast is unchecked and holds only while newService installs a DryRunner. The steps it
  // recorded are the evidence that the clean-up was planned, not just the policy file deleted.
  auto& steps = static_cast<enforce::DryRunner&>(*service->Runner).Steps;
  EXPECT_FALSE(steps.empty());
  EXPECT_FALSE(fs::exists(LocalPolicyPath(service->StatePath)));
}

TEST(SetLocalPolicy, EnrolledComputer) {
  TempDir dir;
  auto service = newService(dir);
  agent::State state = enrolledState();
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  // Enrolled but with no policy yet, so no document grants local control and the console decides
  // alone.
  Response answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest("{}"));
  EXPECT_EQ(
      wire(answer),
      R"({"ok":false,"code":"managed","message":"el equipo ya está administrado por Ejemplo: la protección la decide su consola","enrolled":true,"company":"Ejemplo","managed":false})");

  // The console's policy now lets administrators change shields locally. The blocked domain is
  // there to show that a patch leaves the console's other settings alone.
  state.Policy = protocol::Policy{.Kind = "policy", .Version = 9};
  state.Policy->Document.LocalControl = "admins";
  state.Policy->Document.Web.Mode = "dns";
  state.Policy->Document.Web.BlockedDomains = {"console.example.com"};
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  // Clearing would leave the computer without protection, so "null" is refused here although it is
  // valid on a computer without identity.
  answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest("null"));
  EXPECT_EQ(answer.Code, "bad_request");
  EXPECT_EQ(answer.Message, "un equipo de empresa no puede quedarse sin política");

  answer = service->setLocalPolicy(base::Context(), kAdmin, policyRequest(R"({"devices":{"usbStorage":"block"}})"));
  ASSERT_TRUE(answer.OK) << wire(answer);
  EXPECT_EQ(answer.Message, "escudos cambiados en el equipo; la consola lo permite");
  EXPECT_EQ(answer.Shields["usb"].Mode, "block");
  auto saved = agent::Load(service->StatePath);
  ASSERT_THAT(saved, IsOk());
  // The change is kept twice: in ShieldOverrides, as what was chosen on this computer, and in the
  // policy document, as what is in force.
  ASSERT_TRUE(saved->ShieldOverrides.has_value());
  EXPECT_EQ(saved->ShieldOverrides->Devices.USBStorage, "block");
  EXPECT_EQ(saved->Policy->Document.Devices.USBStorage, "block");
  // The console's domains stay.
  EXPECT_EQ(saved->Policy->Document.Web.BlockedDomains.size(), 1u);
  // An enrolled computer keeps its changes in its own state; a local policy file beside it would
  // give it two sources of policy.
  EXPECT_FALSE(fs::exists(LocalPolicyPath(service->StatePath)));
}

TEST(Enroll, RefusalsBeforeTheConsole) {
  TempDir dir;
  auto service = newService(dir);
  std::vector<std::string> servers;
  service->Enroll = savingEnroll(&servers);
  // The first case fails on both rights and token and must report the rights, which fixes the
  // order of the checks. The other tokens have 42 and 44 characters after the prefix, both
  // refused, and then 43 with a "!" among them, so that one is about the character and not the
  // length.
  struct Case {
    Peer peer;
    std::string token;
    std::string code;
  } cases[] = {
      {kUser, "not a token", "admin_required"},
      {kAdmin, "vtk_" + std::string(42, 'A'), "invalid_token"},
      {kAdmin, "vtk_" + std::string(44, 'A'), "invalid_token"},
      {kAdmin, "vtk_" + std::string(42, 'A') + "!", "invalid_token"},
  };
  for (const auto& c : cases) {
    Response answer = service->enrollRequest(base::Context(), c.peer, {.Op = "enroll", .Token = c.token});
    EXPECT_EQ(answer.Code, c.code) << c.token;
  }
  // The file's presence alone means that an enrolment is already waiting; an empty object is
  // enough to be answered "busy".
  dir.Write("agent/enroll.json", "{}");
  Response answer = service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token()});
  EXPECT_EQ(answer.Code, "busy");
  EXPECT_EQ(answer.Message, "el equipo ya se está enrolando");
  // None of the refusals reached Enroll, so no token was spent or sent.
  EXPECT_TRUE(servers.empty());
}

TEST(Enroll, DirectEnrolmentAndItsServer) {
  TempDir dir;
  auto service = newService(dir);
  std::vector<std::string> servers;
  service->Enroll = savingEnroll(&servers);
  Response answer = service->enrollRequest(
      base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token(), .Server = "https://c.example///"});
  ASSERT_TRUE(answer.OK) << wire(answer);
  EXPECT_TRUE(answer.Enrolled);
  EXPECT_EQ(answer.Company, "Ejemplo");
  EXPECT_EQ(answer.Console, "https://c.example");
  auto saved = agent::Load(service->StatePath);
  ASSERT_THAT(saved, IsOk());
  // savingEnroll saves no events, so this one was added by the service after Enroll returned; the
  // agent finds it pending in the saved state.
  ASSERT_EQ(saved->Pending.size(), 1u);
  EXPECT_EQ(saved->Pending[0].Kind, "agent.enrolled_locally");
  EXPECT_EQ(saved->Pending[0].Summary, "Equipo enrolado desde la app por ana");

  answer = service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token()});
  EXPECT_EQ(answer.Code, "already_enrolled");
  EXPECT_EQ(answer.Message, "el equipo ya está administrado por Ejemplo");

  // Removing the state makes the computer enrollable again. This request names no server, so the
  // service's default is used.
  ASSERT_EQ(::unlink(service->StatePath.c_str()), 0);
  ASSERT_TRUE(service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token()}).OK);
  // Two entries for three requests: the one answered "already_enrolled" stopped before Enroll.
  EXPECT_EQ(servers, (std::vector<std::string>{"https://c.example", "https://default.invalid"}));
  // Files starting with ".enroll-" are working files of an enrolment, and none may be left once it
  // has ended; they would hold the agent's token.
  for (const auto& entry : fs::directory_iterator(dir.Path("agent"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".enroll-")) << entry.path();
  }
}

TEST(Enroll, NeverReplacesAStateFileWrittenMeanwhile) {
  TempDir dir;
  auto service = newService(dir);
  const std::string statePath = service->StatePath;
  // The waiting agent enrols from its own request while the local one runs.
  service->Enroll = [statePath](const base::Context& c, std::string_view server, std::string_view token,
                                const std::string& path) {
    agent::State theirs = enrolledState("https://theirs.example");
    theirs.Company = "Otra";
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function with a
    // result cannot do.
    EXPECT_THAT(theirs.Save(statePath), IsOk());
    return savingEnroll()(c, server, token, path);
  };
  Response answer = service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token()});
  // The state file was absent when the request began and present when it ended. The service must
  // then give way: it reports the other company and drops the enrolment it has just obtained.
  EXPECT_EQ(answer.Code, "already_enrolled") << wire(answer);
  EXPECT_EQ(answer.Company, "Otra");
  auto kept = agent::Load(statePath);
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->Server, "https://theirs.example");
  for (const auto& entry : fs::directory_iterator(dir.Path("agent"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".enroll-")) << entry.path();
  }
}

TEST(Enroll, ConsoleFailures) {
  TempDir dir;
  auto service = newService(dir);
  testconsole::Console console(testconsole::PlainOptions());
  // Here Enroll is the one newService installs and the refusal travels over HTTP, so the console's
  // status has to survive as text for the service to tell a bad token from other failures.
  console.Queue("/v1/fleet/enroll", testconsole::Answer{.status = 403, .body = R"({"error":"denied"})"});
  Response answer = service->enrollRequest(base::Context(), kAdmin,
                                           {.Op = "enroll", .Token = testing::token(), .Server = console.URL()});
  EXPECT_EQ(answer.Code, "invalid_token");
  EXPECT_THAT(answer.Message, StartsWith("no se pudo enrolar: "));

  // Nothing listens on a port that was just found free, so the connection is refused. The port's
  // digits vary from run to run and must not sway the code.
  const std::string closed = "http://127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort());
  answer =
      service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token(), .Server = closed});
  EXPECT_EQ(answer.Code, "failed") << answer.Message;
  EXPECT_FALSE(fs::exists(service->StatePath));
}

// Only a status 403 standing alone, or the token named, is the console
// refusing the token; digits of a port or an address are not.
TEST(Enroll, RefusalIsToldFromNetworkFailureByTheWholeStatus) {
  struct failureCase {
    std::string text, code;
  };
  // The digits 403 also appear inside 47403, 40399 and 4031. A plain search for them would blame
  // the token for a network failure, and the user would ask for a new one in vain.
  const std::vector<failureCase> cases = {
      {"HTTP 403: denied", "invalid_token"},
      {"la consola rechazó el token", "invalid_token"},
      {"403", "invalid_token"},
      {"conectar con 127.0.0.1:47403: Connection refused", "failed"},
      {"conectar con 127.0.0.1:40399: Connection refused", "failed"},
      {"conectar con 10.4.0.3:4031: Connection refused", "failed"},
      {"HTTP 500: internal error", "failed"},
  };
  for (const failureCase& c : cases) {
    // A fresh folder and service for each case keep one outcome from influencing the next.
    TempDir dir;
    auto service = newService(dir);
    service->Enroll = [&c](const base::Context&, std::string_view, std::string_view,
                           const std::string&) -> base::Result<agent::State> { return base::Fail(c.text); };
    Response answer =
        service->enrollRequest(base::Context(), kAdmin, {.Op = "enroll", .Token = testing::token()});
    EXPECT_EQ(answer.Code, c.code) << c.text;
    EXPECT_EQ(answer.Message, "no se pudo enrolar: " + c.text);
  }
}

TEST(Enroll, OverALocalPolicyKeepsTheLocalState) {
  TempDir dir;
  auto service = newService(dir);
  testconsole::Console console(testconsole::PlainOptions());
  ASSERT_TRUE(service->setLocalPolicy(base::Context(), kAdmin, policyRequest("")).OK);
  // This state takes the place of the one an agent would have kept under the local policy. Each
  // field set here must either survive the enrolment or be replaced by the console's.
  agent::State local;
  local.AgentID = "local-1";
  local.DetectionSeq = 12;
  local.PFTokens = {{"policy", "5"}};
  local.Pending = {protocol::Event{.Kind = "web.blocked", .Severity = "low"}};
  ASSERT_THAT(local.Save(LocalStatePath(service->StatePath)), IsOk());

  int paused = 0;
  // Counts the pauses and runs the operation directly. One pause must cover the whole change, or
  // the agent could start again on half-moved files.
  service->Pause = [&](const base::Context& c, const Operation& op) {
    ++paused;
    return op(c);
  };
  Response answer = service->enrollRequest(base::Context(), kAdmin,
                                           {.Op = "enroll", .Token = testing::token(), .Server = console.URL()});
  ASSERT_TRUE(answer.OK) << wire(answer);
  EXPECT_EQ(paused, 1);
  auto saved = agent::Load(service->StatePath);
  ASSERT_THAT(saved, IsOk());
  // The identity is the console's, while the detection sequence and the PF tokens come from the
  // local state. Restarting the sequence would reuse ids, and losing the tokens would lose hold of
  // what they refer to.
  EXPECT_EQ(saved->AgentID, "agent-1");
  EXPECT_EQ(saved->Server, console.URL());
  EXPECT_EQ(saved->DetectionSeq, 12u);
  EXPECT_EQ(saved->PFTokens.at("policy"), "5");
  // The local event keeps its place and the enrolment is appended after it, so the console will
  // hear of both in order.
  ASSERT_EQ(saved->Pending.size(), 2u);
  EXPECT_EQ(saved->Pending[1].Kind, "agent.enrolled_locally");
  // The new state holds a policy at version 0, although the local policy was just stored with
  // version 1: local versions are not carried into the console's numbering.
  ASSERT_TRUE(saved->Policy.has_value());
  EXPECT_EQ(saved->Policy->Version, 0);
  EXPECT_EQ(saved->Policy->Document.OnAccess.Mode, "exec");
  // Both local files go once their contents are in the enrolled state; otherwise the computer
  // would be enrolled and locally managed at once.
  EXPECT_FALSE(fs::exists(LocalPolicyPath(service->StatePath)));
  EXPECT_FALSE(fs::exists(LocalStatePath(service->StatePath)));
}

TEST(Unenroll, RefusalsAndRemoval) {
  TempDir dir;
  auto service = newService(dir);
  EXPECT_EQ(service->unenrollRequest(base::Context(), kUser, {.Op = "unenroll"}).Code, "admin_required");
  Response answer = service->unenrollRequest(base::Context(), kAdmin, {.Op = "unenroll"});
  EXPECT_EQ(answer.Code, "not_enrolled");
  EXPECT_EQ(answer.Message, "el equipo no está enrolado");

  // No one listens at this address, so the farewell to the console cannot arrive. The last request
  // of the test still succeeds: an unreachable console does not hold the computer back.
  agent::State state = enrolledState("http://127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort()));
  state.Policy = protocol::Policy{.Kind = "policy", .Version = 3};
  state.Policy->Document.Tamper.Enabled = true;
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  answer = service->unenrollRequest(base::Context(), kAdmin, {.Op = "unenroll"});
  EXPECT_EQ(answer.Code, "removal_code_required");
  EXPECT_EQ(answer.Message, "la política exige un código de desinstalación de la consola");
  EXPECT_TRUE(answer.Enrolled);
  // A wrong code has its own answer, "failed", so a caller can tell it from a code that was not
  // given.
  answer = service->unenrollRequest(base::Context(), kAdmin, {.Op = "unenroll", .Code = "wrong"});
  EXPECT_EQ(answer.Code, "failed");

  // Isolated, without tamper protection: clean-up, then isolation lifted.
  state.Policy->Document.Tamper.Enabled = false;
  state.Isolated = true;
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  // Gives the update folder some nested content, so that its removal has to be recursive.
  dir.Write("agent/update/0.9.0/vantor-agent", "x");
  answer = service->unenrollRequest(base::Context(), kAdmin, {.Op = "unenroll"});
  ASSERT_TRUE(answer.OK) << wire(answer);
  EXPECT_FALSE(answer.Enrolled);
  // The company is still named after its state file has been deleted, so it has to be read before
  // the removal.
  EXPECT_EQ(answer.Company, "Ejemplo");
  EXPECT_FALSE(fs::exists(service->StatePath));
  EXPECT_FALSE(fs::exists(dir.Path("agent/update")));
  std::vector<std::string> commands;
  // Joins each recorded step into one command line, so the check can look for the exact command
  // that lifts the isolation among the other clean-up steps.
  for (const auto& step : static_cast<enforce::DryRunner&>(*service->Runner).Steps) {
    std::string line = step.Name;
    for (const auto& arg : step.Args) line += " " + arg;
    commands.push_back(line);
  }
  EXPECT_THAT(commands, ::testing::Contains("nft delete table inet vantor_isolate"));
}

TEST(Audit, FourOperationsLeaveOneLineEach) {
  TempDir dir;
  auto service = newService(dir);
  // All six go in as an ordinary user. The two reading operations and the unknown one leave no
  // line; the other three are refused for lack of rights and leave one each.
  for (const char* op : {"status", "getProtection", "nonsense", "enroll", "unenroll", "setLocalPolicy"}) {
    (void)service->Handle(base::Context(), kUser, {.Op = op});
  }
  EXPECT_EQ(service->Handle(base::Context(), kUser, {.Op = "nonsense"}).Message, "operación desconocida");
  const std::string log = base::testing::ReadFile(dir.Path("agent/local-api.log"));
  std::istringstream lines(log);
  std::vector<std::string> ops;
  for (std::string line; std::getline(lines, line);) {
    base::json::Value v = *base::json::Parse(line);
    ops.push_back(v.find("op")->text());
    // The whole line is matched, so an added field or a changed key order fails here. The keys are
    // in alphabetical order.
    EXPECT_THAT(
        line,
        ::testing::MatchesRegex(
            R"(\{"admin":false,"at":"[^"]+","code":"admin_required","company":"","ok":false,"op":"[a-zA-Z]+","user":"luis"\})"));
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"enroll", "unenroll", "setLocalPolicy"}));
  // Masked to the permission bits, the mode must be 0600: the log names users and is for its owner
  // only.
  EXPECT_EQ(fs::status(dir.Path("agent/local-api.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Audit, RepeatedRefusalsOfAnOrdinaryUserAreCountedNotWrittenEachTime) {
  // Root is needed to make requests under other user ids, which the service learns from the socket
  // and not from the request.
  VANTOR_REQUIRE_ROOT();
  TempDir dir;
  auto service = newService(dir);
  {
    // The handler refers to the service, so the server must be gone before the service is reset
    // below; the inner block sees to that.
    testing::RunningServer server(dir, [&](const base::Context& c, const Peer& peer, const Request& request) {
      return service->Handle(c, peer, request);
    });
    ASSERT_TRUE(testing::RequestsAs(server.path(), 60001, "{\"op\":\"enroll\"}\n", 300));
    ASSERT_TRUE(testing::RequestsAs(server.path(), 60002, "{\"op\":\"enroll\"}\n", 1));
  }
  const std::string log = dir.Path("agent/local-api.log");
  // Within the minute: one line for each user, the repeats only counted.
  std::vector<std::string> lines = linesOf(log);
  // 301 refusals, two lines: the first refusal of each user is written at once, and the second
  // user's is not hidden by the first one's repeats.
  ASSERT_EQ(lines.size(), 2u) << base::testing::ReadFile(log).substr(0, 400);
  const std::regex first(
      R"(\{"admin":false,"at":"[^"]+","code":"admin_required","company":"","ok":false,"op":"enroll","user":"uid 6000[12]"\})");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], first)) << lines[1];

  service.reset();  // a stopping service writes what it still counts
  lines = linesOf(log);
  // Only uid 60001 has repeats. Its 300 requests are the one line already written plus the 299
  // counted here; uid 60002 has nothing to sum up and gets no third line.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex(
          R"(\{"admin":false,"at":"[^"]+","code":"admin_required","company":"","count":299,"ok":false,"op":"enroll","user":"uid 60001"\})")))
      << lines[2];
}

TEST(Audit, TheFileKeepsWithinItsLimitWithOneOlderFile) {
  TempDir dir;
  auto service = newService(dir);
  // Far less than 100 lines need: the two files together hold at most 4096 bytes, about 40 for
  // each line, so the log has to turn over several times.
  service->AuditLimit = 2048;
  for (int i = 0; i < 100; ++i) {
    // Successful operations of different administrators are not repeated refusals, so each call
    // writes its own line and the size grows as expected.
    service->audit(Peer{.User = "admin" + std::to_string(i), .Admin = true}, "setLocalPolicy", Response{.OK = true});
  }
  const std::string log = dir.Path("agent/local-api.log");
  EXPECT_LE(fs::file_size(log), 2048u);
  EXPECT_LE(fs::file_size(log + ".1"), 2048u);
  EXPECT_FALSE(fs::exists(log + ".2"));
  std::vector<std::string> lines = linesOf(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr(R"("user":"admin99")"));
  // Parsing each remaining line shows that turning the file over did not cut one in two.
  for (const std::string& line : lines) EXPECT_TRUE(base::json::Parse(line).has_value()) << line;
}

TEST(Audit, ConcurrentLinesStayWhole) {
  TempDir dir;
  auto service = newService(dir);
  // The long name makes each line longer than 200 bytes, which leaves more room for two writers to
  // mix if lines were not written whole.
  const Peer longName{.User = std::string(200, 'u'), .Admin = true};
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) service->audit(longName, "updateDefinitions", Response{.OK = true});
    });
  }
  // Destroying the threads joins them, so the log is complete before it is read.
  writers.clear();
  std::istringstream lines(base::testing::ReadFile(dir.Path("agent/local-api.log")));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(base::json::Parse(line).has_value()) << line.substr(0, 80);
  }
  // Eight writers with 50 lines each make 400; a lost line shows here and a mixed one in the
  // parsing above.
  EXPECT_EQ(count, 400);
}

TEST(UpdateDefinitions, NothingNewerAndUnreadableState) {
  TempDir dir;
  auto service = newService(dir);
  testconsole::Console console(testconsole::PlainOptions());
  // An Ed25519 public key has 32 bytes. This one matches no signature, which does not matter as
  // the console offers no package to verify.
  service->DefinitionsKey = [] {
    return base::Result<base::PublicKey>(base::PublicKey{.bytes = std::string(32, 'k')});
  };
  agent::State state = enrolledState(console.URL());
  // The console expects its own token; the one enrolledState sets would not be recognised.
  state.AgentToken = console.options().agent_token;
  state.Definitions = protocol::DefinitionsStatus{.Version = "2026.1", .Sequence = 4, .Source = "embedded"};
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  Response answer = service->Handle(base::Context(), kUser, {.Op = "updateDefinitions"});
  EXPECT_TRUE(answer.OK) << wire(answer);
  // Having nothing newer is a success without a message: the known definitions come back unchanged
  // and Updated stays false.
  EXPECT_EQ(answer.Message, "");
  EXPECT_EQ(answer.Definitions, state.Definitions);
  EXPECT_FALSE(answer.Updated);
  // Shows that the answer came from asking the console and not just from the saved state.
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/definitions/current", 1));

  console.Stand("/v1/fleet/definitions/current", testconsole::Answer{.status = 500, .body = "{}"});
  answer = service->updateDefinitions(base::Context(), kUser);
  EXPECT_EQ(answer.Code, "failed");
  EXPECT_THAT(answer.Message, StartsWith("definiciones rechazadas: "));
  ASSERT_TRUE(answer.Definitions.has_value());
  // The same reason appears twice: in the message after its prefix, and bare in the definitions'
  // Error.
  EXPECT_EQ(answer.Definitions->Error, answer.Message.substr(std::string("definiciones rechazadas: ").size()));

  dir.Write("agent/state.json", "{no");
  EXPECT_EQ(service->updateDefinitions(base::Context(), kUser).Message, "no se pudo leer el estado del agente");
}

TEST(UpdateDefinitions, SavesANewerPackageForTheAgent) {
  VANTOR_REQUIRE_TOOL("openssl");
  TempDir dir;
  auto service = newService(dir);
  testconsole::Console console(testconsole::PlainOptions());
  const definitions::testing::signer signer;
  const auto files = definitions::testing::minimalFiles();
  // Sequence 7 against the 4 in the state makes the package newer. The sequence decides this, and
  // it names the folder the package is saved in.
  const definitions::Manifest manifest = definitions::testing::manifestOf(files, 7);
  console.Stand("/v1/fleet/definitions/current",
                testconsole::Answer{.body = base::json::Marshal(signer.Seal(manifest))});
  for (const auto& [name, bytes] : files) {
    console.Stand("/downloads/definitions/" + manifest.Version + "/" + name,
                  testconsole::Answer{.body = bytes, .content_type = "application/octet-stream"});
  }
  // The key has to come from the signer that sealed the manifest, or the package would be refused.
  service->DefinitionsKey = [&] { return base::Result<base::PublicKey>(signer.key()); };
  service->Version = "0.4.7";
  agent::State state = enrolledState(console.URL());
  state.AgentToken = console.options().agent_token;
  state.Definitions = protocol::DefinitionsStatus{.Version = "2026.1", .Sequence = 4, .Source = "downloaded"};
  ASSERT_THAT(state.Save(service->StatePath), IsOk());

  Response answer = service->Handle(base::Context(), kUser, {.Op = "updateDefinitions"});
  ASSERT_TRUE(answer.OK) << wire(answer);
  EXPECT_TRUE(answer.Updated);
  // The service only verifies and saves; the running agent picks the package up from the folder
  // afterwards, so the message speaks of loading in a few seconds.
  EXPECT_EQ(answer.Message, "definiciones verificadas; el agente las carga en unos segundos");
  ASSERT_TRUE(answer.Definitions.has_value());
  EXPECT_EQ(answer.Definitions->Sequence, 7);
  EXPECT_EQ(answer.Definitions->Source, "downloaded");
  EXPECT_TRUE(fs::exists(dir.Path("agent/definitions/7/envelope.json")));
  // The download uses the agent's own identity, although an ordinary user asked for it.
  EXPECT_EQ(console.Requests("/v1/fleet/definitions/current")[0].Header("Authorization"), "Agent token-1");
}

// Ordinary users over the socket, as the kernel names them.
TEST(UpdateDefinitions, AnOrdinaryUsersDownloadNeverMakesAnAdministratorBusy) {
  VANTOR_REQUIRE_ROOT();
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  TempDir dir;
  auto service = newService(dir);
  testconsole::Console console(testconsole::PlainOptions());
  // The first download hangs; later ones find nothing newer.
  console.Queue("/v1/fleet/definitions/current",
                testconsole::Answer{.status = 204, .delay = std::chrono::seconds(10)});
  service->DefinitionsKey = [] {
    return base::Result<base::PublicKey>(base::PublicKey{.bytes = std::string(32, 'k')});
  };
  agent::State state = enrolledState(console.URL());
  state.AgentToken = console.options().agent_token;
  ASSERT_THAT(state.Save(service->StatePath), IsOk());
  testing::RunningServer server(dir, [&](const base::Context& c, const Peer& peer, const Request& request) {
    return service->Handle(c, peer, request);
  });
  const std::string script = testing::PeerScript(dir, TESTDATA_DIR);
  auto asUser = [&](const std::string& uid) {
    // The request is sent by a separate process under the given user id, so the service sees an
    // ordinary user even though the test runs as root.
    return base::testing::RunTool({"/usr/bin/python3", script, "request", server.path(), uid, uid, "-"},
                                  "{\"op\":\"updateDefinitions\"}\n");
  };

  // Declared before the thread that fills it, so that it is destroyed only after the thread has
  // been joined.
  base::RunOutput slow;
  std::jthread user([&] { slow = asUser("60001"); });
  // The request's arrival at the console proves that the first user's operation is under way and
  // holds its lock. Without this wait the calls below could run first and prove nothing.
  ASSERT_TRUE(console.AwaitRequests("/v1/fleet/definitions/current", 1));

  // A second ordinary user shares the lock with the first and is turned away at once.
  EXPECT_THAT(asUser("60002").out, HasSubstr(R"("code":"busy","message":"hay otra operación en curso")"));
  // Called from the test's own process, which is root and so an administrator. "already_enrolled"
  // and "managed" are refusals that come after the lock is taken; "busy" would mean the user's
  // download had blocked it.
  auto enroll = Call(base::Context(), server.path(), "enroll", testing::token(), "", "", "");
  ASSERT_THAT(enroll, IsOk());
  EXPECT_EQ(enroll->Code, "already_enrolled");
  auto shields = Call(base::Context(), server.path(), "setLocalPolicy", "", "", "", "{}");
  ASSERT_THAT(shields, IsOk());
  EXPECT_EQ(shields->Code, "managed");
  // The same operation the user is still running, but under the administrators' lock, so both
  // downloads proceed side by side.
  auto definitions = Call(base::Context(), server.path(), "updateDefinitions", "", "", "", "");
  ASSERT_THAT(definitions, IsOk());
  EXPECT_TRUE(definitions->OK) << wire(*definitions);

  // The output is complete only after the join. The slow download itself must end well,
  // undisturbed by the calls made meanwhile.
  user.join();
  EXPECT_THAT(slow.out, HasSubstr(R"({"ok":true,)")) << slow.err;
}

}  // namespace
}  // namespace localapi
