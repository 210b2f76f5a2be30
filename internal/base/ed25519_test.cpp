/*
 * Tests key parsing and signature checks against fixture files holding one key as PEM and DER,
 * with a message and its signature. The raw key cut from the DER is the yardstick: each accepted
 * input must yield those bytes. Refusals are tested by changing one thing at a time, and parse
 * failures by matching sentinels, since callers tell the cases apart with Is().
 */
#include "internal/base/ed25519.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/testing/status_matchers.h"

namespace base {
namespace {

using base::testing::IsOk;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/ed25519/" + name, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // Steps over the inserted text; otherwise turning "\n" into "\r\n" would find the same line feed
  // again and never finish.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class Ed25519Test : public ::testing::Test {
 protected:
  std::string pem_ = Fixture("public.pem");
  std::string der_ = Fixture("public.der");
  std::string message_ = Fixture("message.txt");
  std::string signature_ = Fixture("message.sig");
  // An Ed25519 SubjectPublicKeyInfo ends with the key itself, so its last 32 bytes are the raw
  // key.
  std::string raw_key_ = der_.substr(der_.size() - 32);
};

TEST_F(Ed25519Test, VerifiesOpensslSignature) {
  auto key = ParsePKIXPublicKeyPEM(pem_);
  ASSERT_THAT(key, IsOk());
  EXPECT_EQ(key->bytes, raw_key_);
  EXPECT_TRUE(Verify(*key, message_, signature_));
  EXPECT_TRUE(Verify(PublicKey{raw_key_}, message_, signature_));
}

TEST_F(Ed25519Test, RefusesAlteredOrMisSizedInputs) {
  PublicKey key{raw_key_};
  std::string other_message = message_;
  // Flipping one bit keeps the length, so these inputs pass the size checks and must fail in the
  // signature check itself.
  other_message.back() ^= 1;
  std::string other_signature = signature_;
  other_signature[10] ^= 1;
  std::string other_key = raw_key_;
  other_key[0] ^= 1;

  EXPECT_FALSE(Verify(key, other_message, signature_));
  EXPECT_FALSE(Verify(key, message_, other_signature));
  EXPECT_FALSE(Verify(PublicKey{other_key}, message_, signature_));
  // From here on the sizes are wrong: signatures of 63 and 65 bytes, then keys of 31 and 0 bytes,
  // which Verify refuses before calling OpenSSL.
  EXPECT_FALSE(Verify(key, message_, signature_.substr(0, 63)));
  EXPECT_FALSE(Verify(key, message_, signature_ + "x"));
  EXPECT_FALSE(Verify(PublicKey{raw_key_.substr(0, 31)}, message_, signature_));
  EXPECT_FALSE(Verify(PublicKey{}, message_, signature_));
}

TEST_F(Ed25519Test, PemBlockIsFoundLikeGoDoes) {
  std::string body = pem_.substr(pem_.find('\n') + 1);
  // Cuts just before the END marker, so body keeps its last line feed and the END lines appended
  // below start on a line of their own.
  body = body.substr(0, body.find("-----END"));
  const std::string with_other_label = "-----BEGIN THING-----\n" + body + "-----END THING-----\n";
  // Each text must yield the same key. The cases cover a different label, CRLF line endings, a
  // header line and an END line without a final line feed. In the last one the first BEGIN follows
  // blanks, so it does not count as a marker.
  const std::string cases[] = {
      "enrolment reply follows\n" + pem_ + "trailing text",
      ReplaceAll(pem_, "\n", "\r\n"),
      "-----BEGIN PUBLIC KEY-----\nComment: test key\n\n" + body + "-----END PUBLIC KEY-----",
      with_other_label,
      // A malformed block (bad base64) is skipped and the next one is taken.
      "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n" + pem_,
      // A block whose END label does not match is skipped too.
      "-----BEGIN PUBLIC KEY-----\n" + body + "-----END OTHER-----\n" + pem_,
      "  \t-----BEGIN X\n" + pem_,
  };
  for (const auto& text : cases) {
    auto key = ParsePKIXPublicKeyPEM(text);
    ASSERT_THAT(key, IsOk()) << text;
    EXPECT_EQ(key->bytes, raw_key_) << text;
  }
}

TEST_F(Ed25519Test, ParseErrors) {
  // A null sentinel means that the error must match neither of the two named ones; an empty
  // message leaves the wording unchecked.
  struct Case {
    std::string name, text;
    const Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", &ErrPublicKeyNotPem(), "clave pública sin formato PEM"},
      {"bare base64", "MCowBQYDK2VwAyEABuUKE9olCjaQjSF4gIRtPdWyV", &ErrPublicKeyNotPem(), ""},
      {"no end line", pem_.substr(0, pem_.find("-----END")), &ErrPublicKeyNotPem(), ""},
      {"bad block only", "-----BEGIN PUBLIC KEY-----\n!!!!\n-----END PUBLIC KEY-----\n", &ErrPublicKeyNotPem(), ""},
      {"rsa", Fixture("rsa_public.pem"), &ErrPublicKeyNotEd25519(), "la clave pública no es Ed25519"},
      {"ecdsa", Fixture("ec_public.pem"), &ErrPublicKeyNotEd25519(), ""},
      {"ed448", Fixture("ed448_public.pem"), &ErrPublicKeyNotEd25519(), ""},
      {"not a key", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n-----END PUBLIC KEY-----\n", nullptr,
       "clave pública PKIX no válida"},
  };
  for (const auto& c : cases) {
    auto key = ParsePKIXPublicKeyPEM(c.text);
    ASSERT_FALSE(key.has_value()) << c.name;
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(key.error().Is(*c.sentinel)) << c.name << ": " << key.error().message();
    } else {
      EXPECT_FALSE(key.error().Is(ErrPublicKeyNotPem())) << c.name;
      EXPECT_FALSE(key.error().Is(ErrPublicKeyNotEd25519())) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(key.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(Ed25519Test, ParsesDer) {
  auto parsed = ParsePKIXPublicKey(der_);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->algorithm, KeyAlgorithm::Ed25519);
  EXPECT_EQ(parsed->ed25519.bytes, raw_key_);

  // The added byte lies outside the encoded structure, so the key itself parses and only the
  // leftover check refuses it.
  EXPECT_EQ(ParsePKIXPublicKey(der_ + std::string(1, '\0')).error().message(),
            "datos sobrantes tras la clave pública PKIX");
  // One byte short, the encoded lengths promise more than there is.
  EXPECT_FALSE(ParsePKIXPublicKey(der_.substr(0, der_.size() - 1)).has_value());
  EXPECT_FALSE(ParsePKIXPublicKey("").has_value());
}

}  // namespace
}  // namespace base
