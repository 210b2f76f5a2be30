/*
 * Tests the checker's verdicts, caching and use from several threads. Most tests replace the
 * signature function with one that counts its calls, so the count shows whether an answer came
 * from the cache. The files are real ones in a temporary folder, because the cache key is built
 * from their stat data.
 */
#include "internal/trust/checker.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "internal/base/testing/temp_dir.h"

namespace trust {
namespace {

namespace fs = std::filesystem;

class CheckerTest : public ::testing::Test {
 protected:
  // Declared before dir_, whose initialiser reads it; members are initialised in order of
  // declaration.
  base::testing::TempDir temp_{"trust"};
  const fs::path dir_ = temp_.path();

  std::string write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }

  // A checker whose signature function counts its calls and answers answer.
  Checker counting(base::Result<Signature> answer) {
    // Returned as a temporary, since the mutex inside makes a Checker impossible to copy or move.
    // The lambda holds the fixture's pointer, so all checkers of one test add to the same calls_.
    return Checker([this, answer](const std::string&) {
      ++calls_;
      return answer;
    });
  }

  std::atomic<int> calls_ = 0;
};

const Signature kPlatform{"valid", "authenticode", "CN=Microsoft Windows, O=Microsoft Corporation",
                          "CN=Microsoft Windows Production PCA 2011, O=Microsoft Corporation", true};
const Signature kVendor{"valid", "authenticode", "CN=Contoso Ltd, O=Contoso Ltd", "CN=DigiCert CA", false};

TEST_F(CheckerTest, NothingIsSignedHere) {
  std::string program = write("tool", "#!/bin/sh\n");
  auto checker = NewChecker();
  EXPECT_FALSE(checker->PlatformSigned(program));
  auto answer = checker->Publisher(program);
  EXPECT_EQ(answer.Publisher, "");
  EXPECT_FALSE(answer.Signed);
}

TEST_F(CheckerTest, Verdicts) {
  std::string program = write("tool", "x");
  Checker platform = counting(kPlatform);
  EXPECT_TRUE(platform.PlatformSigned(program));
  EXPECT_EQ(platform.Publisher(program).Publisher, kPlatform.Subject);

  // Each checker has its own cache, so the same unchanged file can get a different answer here.
  Checker vendor = counting(kVendor);
  EXPECT_FALSE(vendor.PlatformSigned(program));
  auto answer = vendor.Publisher(program);
  EXPECT_EQ(answer.Publisher, "CN=Contoso Ltd, O=Contoso Ltd");
  EXPECT_TRUE(answer.Signed);

  // A subject is present, but with any status other than "valid" it must not be reported.
  Checker revoked = counting(Signature{.Status = "revoked", .Subject = "CN=Contoso Ltd"});
  EXPECT_EQ(revoked.Publisher(program).Publisher, "");
  EXPECT_FALSE(revoked.Publisher(program).Signed);
}

TEST_F(CheckerTest, AsksOncePerUnchangedFile) {
  std::string program = write("tool", "one");
  Checker checker = counting(base::Fail("sin firma"));  // failures are cached too
  EXPECT_FALSE(checker.PlatformSigned(program));
  EXPECT_FALSE(checker.Publisher(program).Signed);
  EXPECT_EQ(calls_, 1);
  // The size goes from 3 to 6 bytes, so the key changes even if both writes carry the same
  // modification time.
  write("tool", "longer");
  EXPECT_FALSE(checker.PlatformSigned(program));
  EXPECT_EQ(calls_, 2);
}

TEST_F(CheckerTest, MissingFilesAndFoldersAreNotVerified) {
  Checker checker = counting(kPlatform);
  EXPECT_FALSE(checker.PlatformSigned((dir_ / "missing").string()));
  EXPECT_FALSE(checker.PlatformSigned(dir_.string()));
  EXPECT_FALSE(checker.PlatformSigned("/dev/null"));
  EXPECT_EQ(calls_, 0);
}

TEST_F(CheckerTest, CacheIsEmptiedOnceFull) {
  Checker checker = counting(kVendor);
  std::vector<std::string> files;
  // Makes 8194 files, indexes 0 to 8193: one more than the cache can hold.
  for (size_t i = 0; i <= kMaxCachedVerdicts + 1; ++i) files.push_back(write(std::to_string(i), ""));
  for (size_t i = 0; i <= kMaxCachedVerdicts; ++i) checker.Publisher(files[i]);
  EXPECT_EQ(calls_, 8193);
  checker.Publisher(files[0]);  // 8193 verdicts fit
  EXPECT_EQ(calls_, 8193);
  checker.Publisher(files[kMaxCachedVerdicts + 1]);  // the next one empties the cache first
  EXPECT_EQ(calls_, 8194);
  // The first file's verdict went with the clearing, so it is verified again.
  checker.Publisher(files[0]);
  EXPECT_EQ(calls_, 8195);
}

TEST_F(CheckerTest, SharedByTasks) {
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) files.push_back(write(std::to_string(i), ""));
  Checker checker = counting(kPlatform);
  std::atomic<int> platform = 0;
  {
    // The threads join when this block ends, so the counters are final before they are checked.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
          for (const auto& f : files) platform += checker.PlatformSigned(f);
        }
      });
    }
  }
  EXPECT_EQ(platform, 4 * 50 * 8);
  // Each of the 8 files needs at least one verification; more occur when tasks miss the same file
  // together.
  EXPECT_GE(calls_, 8);
  EXPECT_LE(calls_, 4 * 8);  // at most one verification per task and file
}

}  // namespace
}  // namespace trust
