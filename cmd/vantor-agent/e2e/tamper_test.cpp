// Tampering at every signed step: each case has an agent of its own (a fresh
// console, state folder and process), and each forgery is refused with
// nothing applied and its text reported.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/tools.h"
#include "packages_testing.h"
#include "suite_testing.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using clitest::ExitCode;
using ::testing::HasSubstr;

// suite_ is destroyed before the Timed part of the object, so the pointer from suite() must not be
// used in the base's constructor or destructor.
class Tamper : public Timed {
 protected:
  const Suite* suite() const override { return &suite_; }
  Suite suite_;
};

// The reply carries the console's own agent id, token and company, which leaves the key's type as
// the one thing the agent can object to.
TEST_F(Tamper, EnrolmentAnswerWithAnRSAKey) {
  const std::string rsa =
      base::testing::RunTool({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"}).out;
  // The private key goes in on standard input and the public half comes out as PEM, the form the
  // reply needs.
  auto pem = base::testing::RunTool({"openssl", "pkey", "-pubout"}, rsa);
  ASSERT_TRUE(pem.status.has_value()) << pem.err;
  const auto& options = suite_.console().options();
  // Queued before Enroll runs, because the answer has to be waiting when the request arrives.
  suite_.console().Queue(
      "/v1/fleet/enroll",
      testconsole::Answer{.body = base::json::Marshal(protocol::EnrollReply{.AgentID = options.agent_id,
                                                                            .AgentToken = options.agent_token,
                                                                            .PublicKeyPEM = pem.out,
                                                                            .Company = options.company})});
  auto enrolled = suite_.Enroll("e2e-enrol-rsa");
  EXPECT_EQ(ExitCode(enrolled), 1);
  // MatchesRegex compares the whole text, so standard error must hold this one line and nothing
  // more: a ten-character date, an eight-character time and the message.
  EXPECT_THAT(enrolled.err, ::testing::MatchesRegex("[0-9/]{10} [0-9:]{8} la clave pública no es Ed25519\n"));
  // A single request shows that the refusal is not followed by another attempt. The missing state
  // file shows that no identity was kept.
  EXPECT_EQ(suite_.console().Requests("/v1/fleet/enroll").size(), 1u);
  EXPECT_FALSE(fs::exists(suite_.StatePath()));
}

TEST_F(Tamper, PolicySignedByAnotherKey) {
  ASSERT_NO_FATAL_FAILURE(suite_.EnrolAndStart());
  // Version 5 differs from the 0 of an agent without a policy, so the last check-in tells whether
  // this one was applied.
  protocol::Policy policy{.Kind = "policy", .Version = 5};
  policy.Document.Devices.USBStorage = "allow";
  // The envelope is well formed and sealed for the right context; the signing key alone is wrong.
  suite_.Answer({.Policy = testconsole::Signer(2).SealDocument(protocol::kFleetContext, policy)});
  ASSERT_TRUE(suite_.Until([&] { return suite_.Reported("agent.tamper", "Política rechazada: firma inválida"); }));
  EXPECT_EQ(suite_.LastCheckin().PolicyVersion, 0);
}

TEST_F(Tamper, CommandsForgedForeignOrExpired) {
  ASSERT_NO_FATAL_FAILURE(suite_.EnrolAndStart());
  const base::Time now = base::Time::Now();
  const auto& key = suite_.console().Key();
  // Each command has one defect: the first a spoilt signature, the second a good signature but
  // another agent's id, the third an expiry one hour in the past.
  suite_.Answer({.Commands = {Forged(suite_.Command("c-forged", "isolate")),
                              Suite::CommandFor(key, "agent-2", "c-foreign", "isolate", {}, now.Add(1h)),
                              suite_.Command("c-expired", "isolate", {}, now.Add(-1h))}});
  // All three reasons must turn up, so one refusal may not end the handling of the commands after
  // it in the same answer.
  for (const std::string reason : {"firma inválida", "el comando es para otro agente", "el comando venció"}) {
    EXPECT_TRUE(suite_.Until([&] { return suite_.Reported("agent.tamper", "Comando rechazado: " + reason); }))
        << reason;
  }
  // Isolation would show as this nftables table and as the flag in the check-in; both are checked,
  // since either alone could be missed.
  EXPECT_FALSE(AgentHasTable("inet vantor_isolate"));
  EXPECT_FALSE(suite_.LastCheckin().Isolated);
  // A refused command is reported as an event and gets no result under its id.
  for (const std::string id : {"c-forged", "c-foreign", "c-expired"}) EXPECT_FALSE(suite_.Result(id).has_value()) << id;
}

// A fresh agent looks for definitions at its first start and refuses
// package; the built-in definitions stay. The error reported is given.
std::string RefusedDefinitions(Suite& suite, const DefinitionsPackage& package) {
  // Must come before the start, or the agent's first look could find no package.
  Publish(suite.console(), package);
  // The EXPECT form is needed here: gtest's ASSERT macros return without a value and do not
  // compile in a function that returns a string.
  EXPECT_NO_FATAL_FAILURE(suite.EnrolAndStart());
  EXPECT_TRUE(suite.Apply(suite.Policy(1), 1));
  EXPECT_TRUE(suite.Until(
      [&] { return suite.Reported("definitions.rejected", "No se pudieron actualizar las definiciones"); }, 60s));
  const auto definitions = suite.LastCheckin().Definitions;
  EXPECT_TRUE(definitions && definitions->Source == "embedded" && definitions->Sequence == 0);
  auto event = suite.Event("definitions.rejected");
  // Without an event the result is empty, so the caller's comparison fails with a readable message
  // instead of reading an absent value.
  return event ? event->Details.at("error").text() : "";
}

TEST_F(Tamper, DefinitionsWithABadSignature) {
  DefinitionsPackage package = SignedDefinitions(9, {});
  package.envelope = Forged(package.envelope);
  EXPECT_EQ(RefusedDefinitions(suite_, package), "firma inválida");
}

TEST_F(Tamper, DefinitionsWithAnAlteredFile) {
  // The file is changed after signing and the envelope left as it was, so the signature check
  // passes and the manifest's sha256 is what fails.
  DefinitionsPackage package = SignedDefinitions(9, {});
  package.files["iocs.json"][2] = 'S';  // the same size, other bytes
  EXPECT_EQ(RefusedDefinitions(suite_, package), "iocs.json: el sha256 no coincide con el manifiesto");
  // The mismatch can be found only after the download, and the file is not fetched a second time.
  EXPECT_EQ(suite_.console().Requests("/downloads/definitions/" + package.version + "/iocs.json").size(), 1u);
}

TEST_F(Tamper, ReleaseNoticeWithABadSignature) {
  ASSERT_NO_FATAL_FAILURE(suite_.EnrolAndStart());
  const std::string next = base::testing::ReadFile(AGENT_NEXT_PATH);
  // The genuine executable is on offer, so the absence of a download below is due to the notice
  // and not to a missing file.
  ServeRelease(suite_.console(), "0.4.8", next);
  suite_.Answer({.Update = Forged(ReleaseNotice(suite_.console(), "0.4.8", next))});
  ASSERT_TRUE(suite_.Until([&] { return suite_.Reported("agent.tamper", "Actualización rechazada: firma inválida"); }));
  // No request for the executable means that the signature was checked before anything was
  // fetched.
  EXPECT_TRUE(suite_.console().Requests(ReleasePath("0.4.8")).empty());
  EXPECT_EQ(suite_.LastCheckin().AgentVersion, "0.4.7");
}

TEST_F(Tamper, ReleaseWhoseExecutableDoesNotMatch) {
  ASSERT_NO_FATAL_FAILURE(suite_.EnrolAndStart());
  const std::string next = base::testing::ReadFile(AGENT_NEXT_PATH);
  std::string altered = next;
  // XOR with 1 flips one bit, which changes the byte whatever its value and keeps the size the
  // same.
  altered[altered.size() / 2] ^= 0x01;
  ServeRelease(suite_.console(), "0.4.8", altered);
  // The notice is correctly signed but describes the unaltered bytes, so the failure comes after
  // the download, when the content is compared.
  suite_.Answer({.Update = ReleaseNotice(suite_.console(), "0.4.8", next)});
  ASSERT_TRUE(suite_.Until([&] { return suite_.Reported("update.failed", "No se pudo descargar la versión 0.4.8"); }));
  EXPECT_EQ(suite_.console().Requests(ReleasePath("0.4.8")).size(), 1u);
  EXPECT_EQ(suite_.LastCheckin().AgentVersion, "0.4.7");
  EXPECT_EQ(suite_.Event("update.failed")->Details.at("error").text(),
            "el archivo descargado no coincide con la versión firmada");
  // No file of the release is kept, and no release is staged.
  const fs::path updates = fs::path(suite_.StatePath()).parent_path() / "update";
  // The folder may be absent altogether, which is as good as empty; iterating over a missing path
  // would throw.
  if (fs::exists(updates)) {
    for (const auto& entry : fs::recursive_directory_iterator(updates)) {
      EXPECT_FALSE(entry.is_regular_file() && entry.path().parent_path().filename() == "0.4.8") << entry.path();
      EXPECT_NE(entry.path().filename(), "slot.json");
    }
  }
}

TEST_F(Tamper, RemovalCodeSignedByAnotherKey) {
  ASSERT_NO_FATAL_FAILURE(suite_.EnrolAndStart());
  // Turns tamper protection on and waits until version 1 is applied, so that removal is put under
  // protection before the agent stops.
  ASSERT_TRUE(
      suite_.Apply(suite_.Policy(1, [](protocol::PolicyDocument& document) { document.Tamper.Enabled = true; }), 1));
  ASSERT_EQ(suite_.Stop(SIGTERM), 0);

  // The kind, the agent id and the distant expiry are all acceptable, which leaves the signer as
  // the reason for the refusal.
  const protocol::Envelope foreign = testconsole::Signer(2).Seal(
      protocol::kFleetContext, R"({"kind":"uninstall","agentId":"agent-1","expiresAt":"2099-01-01T00:00:00Z"})");
  // A removal code is the envelope's payload and signature joined by a dot.
  auto out = suite_.Program(
      {"authorize-removal", "--state", suite_.StatePath(), "--code", foreign.Payload + "." + foreign.Signature});
  EXPECT_EQ(ExitCode(out), 1);
  EXPECT_THAT(out.err, HasSubstr("desinstalación rechazada: firma inválida\n"));
}

}  // namespace
}  // namespace e2e
