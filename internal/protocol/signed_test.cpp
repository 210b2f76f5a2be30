/*
 * Runs the signed-document openers against signatures made by the openssl command line, so the
 * format is checked against a separate implementation. Each SignedTest case gets a new key pair in
 * SetUp, seals JSON into envelopes and mostly compares the exact refusal text, which shows which
 * check stopped the document. Expiry is measured from the fixed kNow, not from the clock. The last
 * test makes no signer and gives ParsePublicKey plain text and an RSA key.
 */
#include "internal/protocol/signed.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/protocol/signed_testing.h"

namespace protocol {
namespace {

using base::testing::IsOk;
using base::testing::ReadFile;

// Runs openssl with argv; a failure fails the current test.
void Openssl(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "openssl");
  auto run = base::testing::RunTool(argv);
  EXPECT_THAT(run.status, IsOk()) << run.err;
}

// The shared test signer under the fleet context, with its public key as
// ParsePublicKey reads it.
class Signer : public testing::Signer {
 public:
  // The base constructor has to finish first, since it writes the PEM file that publicPEM names
  // and the body reads.
  Signer() : testing::Signer(kFleetContext) {
    auto key = ParsePublicKey(ReadFile(publicPEM));
    EXPECT_THAT(key, IsOk());
    // A constructor can't use ASSERT_THAT, so the failure is only recorded above and this guard
    // avoids dereferencing an empty result.
    if (key) publicKey = *key;
  }

  base::PublicKey publicKey;
};

const base::Time kNow = *base::Time::Parse("2030-01-01T00:00:00Z");

// The defaults give a command that opens for agent-1 and expires one second after kNow. Refusal
// cases change one argument at a time, so the message can be tied to one check.
std::string CommandJSON(std::string kind = "command", std::string agent = "agent-1",
                        std::string expires = "2030-01-01T00:00:01Z") {
  return R"({"kind":")" + kind + R"(","id":"c1","agentId":")" + agent +
         R"(","type":"isolate","args":{"x":1},"expiresAt":")" + expires + R"("})";
}

// An opened command yields an empty string, so a comparison with a refusal text fails if the
// command was wrongly accepted.
std::string ErrorOf(const base::Result<Command>& r) { return r ? "" : r.error().message(); }

// Each test makes its own key pair, so a failing openssl fails the test
// instead of skipping the suite.
class SignedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    signer.emplace();
  }
  // Optional because constructing a Signer already runs openssl, which must wait for the tool
  // check in SetUp.
  std::optional<Signer> signer;
};

TEST_F(SignedTest, OpensAGoodCommand) {
  Envelope e = signer->Seal(CommandJSON());
  auto cmd = OpenCommand(signer->publicKey, e.Payload, e.Signature, "agent-1", kNow);
  ASSERT_THAT(cmd, IsOk());
  EXPECT_EQ(cmd->Type, "isolate");
  // The arguments are kept as JSON text, not as parsed values.
  EXPECT_EQ(cmd->Args.text, std::optional<std::string>(R"({"x":1})"));
}

TEST_F(SignedTest, CommandRefusals) {
  auto& key = signer->publicKey;
  Envelope good = signer->Seal(CommandJSON());
  // The same key and JSON under another context: a signature made for one purpose must not serve
  // for another.
  Envelope definitions = signer->Seal(CommandJSON(), kDefinitionsContext);
  // Signs the plain JSON instead of its base64url text. A verifier that decoded the payload before
  // checking would wrongly accept this one.
  std::string decodedSig =
      base::Base64RawUrlEncode(signer->Sign(kFleetContext, CommandJSON()));
  // A 64-byte signature takes 86 characters unpadded, so the added "=" is refused by the decoder
  // before any verification.
  Envelope padded = good;
  padded.Signature += "=";
  Envelope paddedPayload;
  // With its trailing space the JSON is 116 bytes and encodes to 155 characters, so the loop adds
  // one "=". The padded text is then signed as it stands, which lets it pass the signature check
  // and reach the payload decoder.
  paddedPayload.Payload = base::Base64RawUrlEncode(CommandJSON() + " ") ;
  while (paddedPayload.Payload.size() % 4 != 0) paddedPayload.Payload += "=";
  paddedPayload.Signature =
      base::Base64RawUrlEncode(signer->Sign(kFleetContext, paddedPayload.Payload));
  Envelope upper = signer->Seal(CommandJSON("Command"));
  Envelope other = signer->Seal(CommandJSON("command", "agent-2"));
  // Expires exactly at kNow, the first instant at which a command is refused.
  Envelope expired = signer->Seal(CommandJSON("command", "agent-1", "2030-01-01T00:00:00Z"));
  Envelope notJSON = signer->Seal("{nope");
  Signer stranger;

  EXPECT_EQ(ErrorOf(OpenCommand(key, definitions.Payload, definitions.Signature, "agent-1", kNow)), "firma inválida");
  EXPECT_EQ(ErrorOf(OpenCommand(key, good.Payload, decodedSig, "agent-1", kNow)), "firma inválida");
  EXPECT_EQ(ErrorOf(OpenCommand(stranger.publicKey, good.Payload, good.Signature, "agent-1", kNow)), "firma inválida");
  // 80 characters decode cleanly to 60 bytes, so the refusal comes from verification of a short
  // signature and not from its encoding.
  EXPECT_EQ(ErrorOf(OpenCommand(key, good.Payload, good.Signature.substr(0, 80), "agent-1", kNow)), "firma inválida");
  EXPECT_TRUE(ErrorOf(OpenCommand(key, good.Payload, padded.Signature, "agent-1", kNow)).starts_with("firma mal codificada: "));
  EXPECT_TRUE(ErrorOf(OpenCommand(key, paddedPayload.Payload, paddedPayload.Signature, "agent-1", kNow))
                  .starts_with("documento mal codificado: "));
  EXPECT_EQ(ErrorOf(OpenCommand(key, upper.Payload, upper.Signature, "agent-1", kNow)), "el documento no es un comando");
  EXPECT_EQ(ErrorOf(OpenCommand(key, other.Payload, other.Signature, "agent-1", kNow)), "el comando es para otro agente");
  EXPECT_EQ(ErrorOf(OpenCommand(key, expired.Payload, expired.Signature, "agent-1", kNow)), "el comando venció");
  // Only the refusal is checked, because the wording comes from the JSON reader.
  EXPECT_FALSE(OpenCommand(key, notJSON.Payload, notJSON.Signature, "agent-1", kNow));
}

TEST_F(SignedTest, PolicyVersionsAndIDS) {
  auto open = [&](const std::string& json, int64_t applied) {
    Envelope e = signer->Seal(json);
    return OpenPolicy(signer->publicKey, e.Payload, e.Signature, applied);
  };
  auto p = open(R"({"kind":"policy","version":7,"document":{"ids":{"enabled":true}}})", 7);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->Document.IDS.Mode, "");  // kept as sent
  // NormalizeIDS would turn this count into 10, so the zero shows that OpenPolicy discards the
  // normalised copy.
  EXPECT_EQ(p->Document.IDS.Thresholds.BruteForce.Count, 0);

  auto old = open(R"({"kind":"policy","version":6})", 7);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "política 6 más antigua que la 7 aplicada");

  auto badIDS = open(R"({"kind":"policy","version":8,"document":{"ids":{"mode":"prevent"}}})", 7);
  ASSERT_FALSE(badIDS);
  EXPECT_EQ(badIDS.error().message(), "modo IDS no válido");

  // The applied version is 0, so the version check would let this document through and only its
  // kind can stop it.
  auto kind = open(R"({"kind":"command","version":8})", 0);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "el documento no es una política");
}

TEST_F(SignedTest, RemovalCodes) {
  auto code = [&](const std::string& json) {
    Envelope e = signer->Seal(json);
    return e.Payload + "." + e.Signature;
  };
  // An empty string means the removal was authorised.
  auto check = [&](const std::string& c) {
    auto s = CheckRemovalCode(signer->publicKey, c, "agent-1", kNow);
    return s ? std::string() : s.error().message();
  };
  EXPECT_EQ(check(code(R"({"kind":"uninstall","agentId":"agent-1","expiresAt":"2030-01-01T00:00:01Z"})")), "");
  EXPECT_EQ(check(code(R"({"kind":"uninstall","agentId":"agent-1","expiresAt":"2030-01-01T00:00:00Z"})")),
            "el código venció");
  EXPECT_EQ(check(code(R"({"kind":"uninstall","agentId":"agent-2","expiresAt":"2031-01-01T00:00:00Z"})")),
            "el código es para otro equipo");
  EXPECT_EQ(check(code(R"({"kind":"policy","agentId":"agent-1","expiresAt":"2031-01-01T00:00:00Z"})")),
            "el documento no es un código de desinstalación");
  EXPECT_EQ(check("sin-punto"), "código mal formado");
  std::string valid = code(R"({"kind":"uninstall","agentId":"agent-1","expiresAt":"2031-01-01T00:00:00Z"})");
  // Keeps the payload and the dot but drops the signature. Empty text decodes without error to
  // zero bytes, so it is the verification that refuses.
  EXPECT_EQ(check(valid.substr(0, valid.find('.') + 1)), "firma inválida");
}

TEST(PublicKey, RefusesOtherKeysAndText) {
  // This half runs before the tool check because it needs no openssl.
  auto none = ParsePublicKey("no hay clave aquí");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "clave pública sin formato PEM");
  VANTOR_REQUIRE_TOOL("openssl");
  base::testing::TempDir dir("rsa");
  Openssl({"genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir.Path("k.pem")});
  Openssl({"pkey", "-in", dir.Path("k.pem"), "-pubout", "-out", dir.Path("p.pem")});
  // The RSA key is well-formed PEM, so it gets past the format check and is refused for its
  // algorithm.
  auto rsa = ParsePublicKey(ReadFile(dir.Path("p.pem")));
  ASSERT_FALSE(rsa);
  EXPECT_EQ(rsa.error().message(), "la clave pública no es Ed25519");
}

}  // namespace
}  // namespace protocol
