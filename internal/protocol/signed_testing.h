// Test helper of signed documents: an Ed25519 key made and used by the
// openssl command line, a signer no one here wrote. Tests that make one
// first require the tool (VANTOR_REQUIRE_TOOL("openssl")).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/protocol/records.h"

namespace protocol::testing {

class Signer {
 public:
  // Seal without a context signs under this one.
  explicit Signer(std::string_view context) : context_(context) {
    key_ = dir_.Path("key.pem");
    openssl({"genpkey", "-algorithm", "ed25519", "-out", key_});
    describeKey();
  }
  // A signer with the private key of the PEM file keyFile (a fixture).
  Signer(std::string_view context, std::string keyFile) : context_(context), key_(std::move(keyFile)) {
    describeKey();
  }

  // The raw signature of context followed by text.
  std::string Sign(std::string_view context, std::string_view text) const {
    const std::string message = dir_.Write("message", std::string(context) + std::string(text));
    return openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key_, "-in", message});
  }

  // An envelope over the context and the payload text of json.
  Envelope Seal(const std::string& json, std::string_view context) const {
    Envelope envelope{.Payload = base::Base64RawUrlEncode(json)};
    envelope.Signature = base::Base64RawUrlEncode(Sign(context, envelope.Payload));
    return envelope;
  }
  Envelope Seal(const std::string& json) const { return Seal(json, context_); }

  std::string setting;    // standard base64 of the public key's DER, as the build supplies keys
  std::string publicPEM;  // path of the public key as PEM

 private:
  void describeKey() {
    publicPEM = dir_.Write("public.pem", openssl({"pkey", "-in", key_, "-pubout"}));
    setting = base::Base64Encode(openssl({"pkey", "-in", key_, "-pubout", "-outform", "DER"}));
  }

  // The standard output of openssl with args; a failure fails the current test.
  static std::string openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto run = base::testing::RunTool(args);
    EXPECT_THAT(run.status, base::testing::IsOk()) << run.err;
    return run.out;
  }

  std::string_view context_;
  base::testing::TempDir dir_{"signer"};
  std::string key_;
};

}  // namespace protocol::testing
