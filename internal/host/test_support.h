// Test helpers: environment variables set for one scope, so that tests can put
// the stand-in tools of testdata/bin first on PATH, and private scratch folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace host {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The stand-in macOS tools ahead of the system's own.
inline std::string fakeToolsPath() { return std::string(TESTDATA_DIR) + "/bin:/usr/bin:/bin"; }

// A new empty folder of this test alone, so tests may run side by side.
inline std::filesystem::path makeTempDir() {
  std::string pattern = ::testing::TempDir() + "host-XXXXXX";
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

}  // namespace host
