// Test helpers of the host package: the stand-in macOS tools of testdata/bin
// (diskutil, plutil, df, sysctl...), put first on PATH with
// base::testing::ScopedEnv.
#pragma once

#include <string>

#include "internal/base/testing/tools.h"

namespace host {

// The stand-in macOS tools ahead of the system's own.
inline std::string fakeToolsPath() { return std::string(TESTDATA_DIR) + "/bin:/usr/bin:/bin"; }

// For one scope, the stand-in disk tools (diskutil, plutil, df) first on
// PATH, answering from the disks folder and logging diskutil's calls to log.
class fakeDiskTools {
 public:
  fakeDiskTools(const std::string& disks, const std::string& log)
      : path_("PATH", fakeToolsPath()), disks_("FAKE_DISKS", disks), log_("FAKE_DISKS_LOG", log) {}

 private:
  base::testing::ScopedEnv path_, disks_, log_;
};

}  // namespace host
