// Test helpers of the release store: an Ed25519 key made and used by the
// openssl command line, signed release notices, and releases installed by
// hand (an executable and "slot.json") for the supervisor's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/protocol/records.h"
#include "internal/protocol/signed.h"
#include "internal/update/manifest.h"
#include "internal/update/records.h"
#include "internal/update/store.h"

namespace update::testing {

class releaseSigner {
 public:
  releaseSigner() : dir_("release-key") {
    key_ = dir_.Path("key.pem");
    EXPECT_TRUE(base::testing::RunTool({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key_}).status);
    auto der = base::testing::RunTool({"openssl", "pkey", "-in", key_, "-pubout", "-outform", "DER"});
    EXPECT_TRUE(der.status);
    setting = base::Base64Encode(der.out);
  }

  // An envelope over the release context and the payload text of json.
  protocol::Envelope Seal(const std::string& json) const {
    protocol::Envelope envelope{.Payload = base::Base64RawUrlEncode(json)};
    const std::string message = dir_.Write("message", std::string(protocol::kReleaseContext) + envelope.Payload);
    auto signature = base::testing::RunTool({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_, "-in", message});
    EXPECT_TRUE(signature.status);
    envelope.Signature = base::Base64RawUrlEncode(signature.out);
    return envelope;
  }
  protocol::Envelope Seal(const Manifest& manifest) const { return Seal(base::json::Marshal(manifest)); }

  // The standard base64 of the public key's DER, as the build supplies it.
  std::string setting;

 private:
  base::testing::TempDir dir_;
  std::string key_;
};

// A manifest for this platform describing body.
inline Manifest releaseOf(const std::string& version, const std::string& body, int trialSeconds = 0) {
  return Manifest{.Kind = "release",
                  .Version = version,
                  .Platform = std::string(kPlatform),
                  .Arch = std::string(kArch),
                  .SHA256 = base::Sha256Hex(body),
                  .Size = static_cast<int64_t>(body.size()),
                  .URL = "http://127.0.0.1:9/unused",
                  .TrialSeconds = trialSeconds};
}

// Puts an executable body in place for version and records it as installed,
// as Stage leaves it; returns its notice.
inline protocol::Envelope install(const Store& store, const releaseSigner& signer, const std::string& version,
                                  const std::string& body, bool onTrial,
                                  std::optional<protocol::Envelope> previous = std::nullopt, int trialSeconds = 0) {
  std::filesystem::create_directories(store.Dir + "/" + version);
  const std::string path = store.binary(version);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
  }
  ::chmod(path.c_str(), 0700);
  protocol::Envelope notice = signer.Seal(releaseOf(version, body, trialSeconds));
  EXPECT_TRUE(write(store.slotPath(), slot{.Release = notice, .Trial = onTrial, .Previous = previous}));
  return notice;
}

}  // namespace update::testing
