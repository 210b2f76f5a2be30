// Test helpers of the release store: the test key and the notices it signs,
// releases installed by hand (an executable and "slot.json") for the
// supervisor's tests, and a store in a temporary folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/protocol/records.h"
#include "internal/protocol/signed.h"
#include "internal/protocol/signed_testing.h"
#include "internal/update/manifest.h"
#include "internal/update/records.h"
#include "internal/update/store.h"

namespace update::testing {

// The shared test signer under the release context.
class releaseSigner : public protocol::testing::Signer {
 public:
  releaseSigner() : Signer(protocol::kReleaseContext) {}

  using Signer::Seal;
  protocol::Envelope Seal(const Manifest& manifest) const { return Seal(base::json::Marshal(manifest)); }
};

// The one key this package's tests sign releases with.
inline const releaseSigner& signer() {
  static const releaseSigner* key = new releaseSigner();
  return *key;
}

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
inline protocol::Envelope install(const Store& store, const std::string& version, const std::string& body,
                                  bool onTrial, std::optional<protocol::Envelope> previous = std::nullopt,
                                  int trialSeconds = 0) {
  std::filesystem::create_directories(store.Dir + "/" + version);
  const std::string path = store.binary(version);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << body;
  }
  ::chmod(path.c_str(), 0700);
  protocol::Envelope notice = signer().Seal(releaseOf(version, body, trialSeconds));
  EXPECT_TRUE(write(store.slotPath(), slot{.Release = notice, .Trial = onTrial, .Previous = previous}));
  return notice;
}

// Tests of a store in a temporary folder of their own, opened with signer()'s
// key. The store's folder is made before each test unless makeFolder is false.
class storeTest : public ::testing::Test {
 protected:
  explicit storeTest(bool makeFolder = true) : makeFolder_(makeFolder) {}

  void SetUp() override {
    VANTOR_REQUIRE_TOOL("openssl");
    auto made = New(dir_.Path("update"), signer().setting);
    ASSERT_THAT(made, base::testing::IsOk());
    store_ = *made;
    if (makeFolder_) std::filesystem::create_directories(store_.Dir);
  }

  // The installed record, which must be there.
  slot installed() const {
    slot s;
    auto found = read(store_.slotPath(), s);
    EXPECT_TRUE(found && *found);
    return s;
  }
  // The names of the version folders, sorted.
  std::vector<std::string> folders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store_.Dir)) {
      if (entry.is_directory()) names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  base::testing::TempDir dir_{"release-store"};
  Store store_;

 private:
  bool makeFolder_;
};

}  // namespace update::testing
