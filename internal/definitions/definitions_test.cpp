/*
 * Tests how signed manifests are accepted or refused, how dotted versions compare, and how the key
 * and sequence settings are read. The manifest tests copy or reuse one valid manifest, alter it or
 * its envelope, and open the result with a key made for the test. Many rows expect an exact
 * Spanish error text, so rewording a message in the engine breaks them. The row tables also fix
 * which check answers when a manifest has more than one fault.
 */
#include "internal/definitions/definitions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/testing/status_matchers.h"
#include "internal/definitions/definitions_testing.h"

namespace definitions {
namespace {

using base::testing::IsErrorWith;
using base::testing::IsOk;
using testing::signer;
using ::testing::HasSubstr;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTOR_REQUIRE_TOOL("openssl"); }

  // Seals with the fixture's own key and opens with the matching public key. A refusal therefore
  // comes from the fields, the loaded sequence or the agent version, and not from the signature.
  base::Result<Manifest> open(const Manifest& m, int64_t loaded = 0, std::string agent = "0.4.7") {
    protocol::Envelope e = key.Seal(m);
    return Checks{.Key = key.key(), .AgentVersion = agent, .Loaded = loaded}.Open(e.Payload, e.Signature);
  }

  signer key;
  Manifest base = testing::manifestOf(testing::minimalFiles());
};

TEST_F(ManifestTest, AcceptsAWellFormedManifest) {
  auto m = open(base);
  ASSERT_THAT(m, IsOk());
  // 7 is the default sequence of manifestOf, and the two files are the rules.json and iocs.json of
  // minimalFiles.
  EXPECT_EQ(m->Sequence, 7);
  EXPECT_EQ(m->Files.size(), 2u);
}

TEST_F(ManifestTest, RefusesTamperedEnvelopes) {
  const protocol::Envelope good = key.Seal(base);
  signer other;
  const std::string json = base::json::Marshal(base);
  struct tamper {
    std::string name;
    std::function<protocol::Envelope()> make;
    std::string message;
  };
  // Each row builds its envelope in a lambda that captures the locals above by reference, so the
  // rows must run before those locals go out of scope.
  const std::vector<tamper> rows = {
      {"signature not base64url", [&] { return protocol::Envelope{good.Payload, good.Signature + "*"}; },
       "firma mal codificada"},
      {"signature one byte short",
       [&] { return protocol::Envelope{good.Payload, good.Signature.substr(0, good.Signature.size() - 3)}; },
       "firma inválida"},
      {"payload changed after signing",
       [&] {
         // The changed manifest is still well formed. Only the signature, made for sequence 7, no
         // longer fits it.
         Manifest changed = base;
         changed.Sequence = 99;
         return protocol::Envelope{base::Base64RawUrlEncode(base::json::Marshal(changed)), good.Signature};
       },
       "firma inválida"},
      {"another key", [&] { return other.Seal(base); }, "firma inválida"},
      {"another context", [&] { return key.Seal(json, protocol::kReleaseContext); }, "firma inválida"},
      {"decoded payload signed",
       [&] {
         protocol::Envelope e = good;
         // Signs the JSON itself instead of its base64url text. The refusal shows that the
         // signature covers the payload in its encoded form.
         e.Signature = base::Base64RawUrlEncode(key.Sign(protocol::kDefinitionsContext, json));
         return e;
       },
       "firma inválida"},
      {"payload not base64url",
       [&] {
         protocol::Envelope e{.Payload = "no*base64"};
         // The unreadable payload gets a correct signature, so the signature check passes and the
         // decoding is what fails.
         e.Signature = base::Base64RawUrlEncode(key.Sign(protocol::kDefinitionsContext, e.Payload));
         return e;
       },
       "documento mal codificado"},
  };
  for (const tamper& row : rows) {
    protocol::Envelope e = row.make();
    EXPECT_THAT(testing::checksFor(key).Open(e.Payload, e.Signature), IsErrorWith(HasSubstr(row.message)))
        << row.name;
  }
  // The envelope is the good one, so the missing key is the only reason left to refuse it.
  EXPECT_THAT((Checks{.AgentVersion = "0.4.7"}.Open(good.Payload, good.Signature)),
              IsErrorWith("sin clave de definiciones"));
}

// Each row edits a fresh copy of the valid manifest and expects one exact message. The first row
// breaks both the kind and the version and expects the message about the kind, which fixes the
// order of those two checks.
TEST_F(ManifestTest, ChecksFieldsInOrderFirstFailureWins) {
  struct row {
    std::string name;
    std::function<void(Manifest&)> change;
    std::string message;
  };
  // Answers a reference, so the rows edit the manifest copy in place. Index 0 is iocs.json and
  // index 1 is rules.json.
  auto file = [](Manifest& m, size_t i) -> File& { return m.Files[i]; };
  // The size rows sit one byte above their limits: 4 MiB plus 1 for rules.json and 1 GiB plus 1
  // for an app file. A Targets list that is present but empty is refused, whereas the unset one
  // that entryOf leaves is accepted.
  const std::vector<row> rows = {
      {"kind and version bad", [](Manifest& m) { m.Kind = "release"; m.Version = "x"; },
       "el documento no es un paquete de definiciones"},
      {"sequence 0", [](Manifest& m) { m.Sequence = 0; }, "versión o secuencia inválida"},
      {"version without day", [](Manifest& m) { m.Version = "2026.12"; }, "versión o secuencia inválida"},
      {"version fifth digit", [](Manifest& m) { m.Version = "2026.12.01.12345"; }, "versión o secuencia inválida"},
      {"minAgent empty", [](Manifest& m) { m.MinAgent = ""; }, "minAgent inválido"},
      {"minAgent one part", [](Manifest& m) { m.MinAgent = "1"; }, "minAgent inválido"},
      {"minAgent above", [](Manifest& m) { m.MinAgent = "0.4.8"; },
       "el paquete pide un agente más nuevo (0.4.8, este es 0.4.7)"},
      {"schema", [](Manifest& m) { m.Schema.ModelFeatures = 500; },
       "schema distinto: reglas 1, indicadores 1, rasgos 500; este motor entiende 1, 1 y 574"},
      {"unknown target", [&](Manifest& m) { file(m, 0).Targets = {{"agent", "web"}}; },
       "iocs.json: target desconocido \"web\""},
      {"empty targets", [&](Manifest& m) { file(m, 0).Targets = std::vector<std::string>{}; },
       "iocs.json: targets vacío"},
      {"unknown agent file", [&](Manifest& m) { file(m, 0).Name = "otro.json"; },
       "archivo desconocido en el paquete: \"otro.json\""},
      {"app and agent setup.pkg",
       [&](Manifest& m) { m.Files.push_back({"setup.pkg", std::string(64, 'a'), 10, {{"app", "agent"}}}); },
       "archivo desconocido en el paquete: \"setup.pkg\""},
      {"bad app name", [&](Manifest& m) { m.Files.push_back({"Setup.pkg", std::string(64, 'a'), 10, {{"app"}}}); },
       "archivo desconocido en el paquete: \"Setup.pkg\""},
      {"repeated", [&](Manifest& m) { m.Files.push_back(m.Files[0]); }, "archivo repetido: iocs.json"},
      {"upper-case sha256", [&](Manifest& m) { file(m, 0).SHA256 = std::string(64, 'A'); },
       "sha256 inválido: iocs.json"},
      {"size 0", [&](Manifest& m) { file(m, 0).Size = 0; }, "tamaño inválido: iocs.json"},
      {"size over limit", [&](Manifest& m) { file(m, 1).Size = (4 << 20) + 1; }, "tamaño inválido: rules.json"},
      {"app file over 1 GiB",
       [&](Manifest& m) { m.Files.push_back({"setup.pkg", std::string(64, 'a'), (int64_t{1} << 30) + 1, {{"app"}}}); },
       "tamaño inválido: setup.pkg"},
      {"no iocs.json", [](Manifest& m) { m.Files.erase(m.Files.begin()); },
       "el paquete no trae rules.json e iocs.json para el agente"},
      {"iocs.json only for app", [&](Manifest& m) { file(m, 0).Targets = {{"app"}}; },
       "el paquete no trae rules.json e iocs.json para el agente"},
  };
  // The rows address files by index. That works because minimalFiles is a std::map, which yields
  // iocs.json before rules.json; this assertion stops the test if the order ever changes.
  ASSERT_EQ(base.Files[0].Name, "iocs.json");
  for (const row& r : rows) {
    Manifest m = base;
    r.change(m);
    EXPECT_THAT(open(m), IsErrorWith(r.message)) << r.name;
  }
}

TEST_F(ManifestTest, AcceptsOptionalFilesAndAppFiles) {
  Manifest m = base;
  // A fourth version part of one digit is accepted, while the five digits of 12345 are refused in
  // the table above.
  m.Version = "2026.12.01.7";
  // Exactly 1 GiB is still allowed for an app file.
  m.Files.push_back({"setup.pkg", std::string(64, 'b'), int64_t{1} << 30, {{"app"}}});
  m.Files.push_back(testing::entryOf("indicators.json", "{}"));
  auto opened = open(m);
  ASSERT_THAT(opened, IsOk());
  EXPECT_FALSE(opened->File("setup.pkg")->ForAgent());
  // entryOf sets no Targets, so this shows that a file without them counts as one for the agent.
  EXPECT_TRUE(opened->File("iocs.json")->ForAgent());
  EXPECT_FALSE(opened->File("nada").has_value());
}

TEST_F(ManifestTest, SequenceAndAgentVersionBounds) {
  // The sequence must be strictly greater than the loaded one: 7 against 7 is refused, 7 against 6
  // opens.
  auto same = open(base, 7);
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(ErrNotNewer()));
  EXPECT_EQ(same.error().message(), "el paquete no es más nuevo que el cargado (7, cargado 7)");
  EXPECT_THAT(open(base, 6), IsOk());

  for (std::string minAgent : {"0.4", "0.4.7.0", "0.4.7"}) {
    Manifest m = base;
    m.MinAgent = minAgent;
    EXPECT_THAT(open(m), IsOk()) << minAgent;
  }
  Manifest newer = base;
  newer.MinAgent = "0.4.8";
  auto refused = open(newer);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrNeedsNewerAgent()));
  // Agent 0.5 meets a minimum of 0.4.8 because the second part, 5 against 4, decides before the
  // third is looked at.
  EXPECT_THAT(open(newer, 0, "0.5"), IsOk());
}

TEST(CompareTest, Versions) {
  struct row {
    std::string a, b;
    int sign;
  };
  // Parts compare as numbers, so 10 is above 9 and 2 is below 10. A part that is no number, or is
  // too large to hold, counts as zero, which makes 1.99999999999999999999 equal to 1.0.
  for (const row& r : std::vector<row>{{"1.2", "1.2.0", 0},
                                       {"0.10", "0.9", 1},
                                       {"0.4", "0.4.7", -1},
                                       {"0.4.x", "0.4.0", 0},
                                       {"1.99999999999999999999", "1.0", 0},
                                       {"", "0", 0},
                                       {"2", "10", -1}}) {
    int got = compare(r.a, r.b);
    // Only the sign of the result is fixed here; compare may answer any magnitude.
    EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.a << " vs " << r.b;
  }
}

TEST(SettingsTest, KeyAndSequence) {
  VANTOR_REQUIRE_TOOL("openssl");
  signer s;
  // An Ed25519 public key in DER form takes 44 bytes, and base64 turns those into 60 characters.
  // The raw key inside it is the 32 bytes expected below.
  ASSERT_EQ(s.setting.size(), 60u);
  auto key = keyFromSetting(s.setting);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->bytes.size(), 32u);
  EXPECT_THAT(keyFromSetting(""), IsErrorWith("este binario no trae clave de definiciones"));
  EXPECT_FALSE(keyFromSetting("no es base64!"));

  base::testing::TempDir dir;
  const std::string ecKey = dir.Path("ec.pem");
  // A P-256 key is valid DER of the wrong type, so it gets past the decoding and reaches the check
  // of the key type.
  ASSERT_TRUE(base::testing::RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-out", ecKey})
                  .status);
  auto der = base::testing::RunTool({"openssl", "pkey", "-in", ecKey, "-pubout", "-outform", "DER"});
  EXPECT_THAT(keyFromSetting(base::Base64Encode(der.out)), IsErrorWith("la clave de definiciones no es Ed25519"));

  // Text that is not wholly a number, is negative or overflows reads as 0 and raises no error.
  // Trailing characters spoil the value too: 12x gives 0, not 12.
  for (auto [text, want] : std::vector<std::pair<std::string, int64_t>>{
           {"0", 0}, {"42", 42}, {"-3", 0}, {"abc", 0}, {"", 0}, {"12x", 0}, {"99999999999999999999", 0}}) {
    EXPECT_EQ(sequenceFromSetting(text), want) << text;
  }
}

}  // namespace
}  // namespace definitions
