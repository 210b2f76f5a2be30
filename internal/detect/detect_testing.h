// Test helpers of the detect package: sha256sum as the oracle of every hash,
// and a fixed clock.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "internal/base/testing/tools.h"
#include "internal/base/time.h"
#include "internal/detect/clock.h"

namespace detect::testing {

// The names in folder; none when it cannot be read.
inline std::set<std::string> listFolder(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// True when something, a link included, is at path.
inline bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// sha256sum's digest of the file at path, or of input when path is "-".
inline std::string Sha256Sum(const std::string& path, const std::string& input = "") {
  base::RunOutput out = path == "-" ? base::testing::RunTool({"sha256sum"}, input)
                                    : base::testing::RunTool({"sha256sum", "--", path});
  EXPECT_TRUE(out.status.has_value()) << "sha256sum " << path << ": " << out.err;
  return out.out.substr(0, 64);
}

// The time every event and record of a test carries while one of these lives.
class FixedClock {
 public:
  explicit FixedClock(base::Time at) { setNowForTesting([at] { return at; }); }
  ~FixedClock() { setNowForTesting(nullptr); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
};

}  // namespace detect::testing
