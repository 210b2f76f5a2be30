// Tests that call outside tools (oracles such as openssl, clamscan, nft, dig),
// put stand-in tools first on PATH, or need root.
//
// A missing tool skips the test when a developer runs the suite by hand, and
// fails it when VANTOR_REQUIRE_TOOLS is set to a non-empty value (.ci/run sets
// it): scripts/setup installs every tool, so a missing one there is a fault.
//   TEST(X, Y) { VANTOR_REQUIRE_TOOL("openssl"); ... }
//   TEST(X, Z) { VANTOR_REQUIRE_ROOT(); ... }   // always a skip without root
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"

namespace base::testing {

// True when CI asked that no installed tool be missing.
inline bool ToolsRequired() {
  const char* value = std::getenv("VANTOR_REQUIRE_TOOLS");
  return value != nullptr && *value != '\0';
}

// True when name (a bare name looked up in PATH, or a path) can be run.
// LookPath does not check a name with a slash, so a path is checked here.
inline bool HaveTool(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  return base::LookPath(name).has_value();
}

// True when a file or folder exists at path.
inline bool HavePath(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Runs argv (no shell) with optional standard input and returns the result;
// standard error is kept apart.
inline base::RunOutput RunTool(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
  return base::Run(base::Context(), {.argv = argv}, {.input = std::move(input), .capture = base::Capture::kSeparate});
}

// Sets an environment variable (a PATH with stand-in tools first, say), or
// unsets it for std::nullopt, for one scope and restores the old value, or its
// absence, at the end. The environment is the process's: tests that use it
// must not run threads that read it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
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

}  // namespace base::testing

// Skips (by hand) or fails (under CI) the current test when the tool is missing.
#define VANTOR_REQUIRE_TOOL(name)                                                           \
  do {                                                                                      \
    if (!::base::testing::HaveTool(name)) {                                                 \
      if (::base::testing::ToolsRequired()) FAIL() << "tool missing: " << (name);           \
      GTEST_SKIP() << "tool missing: " << (name) << " (scripts/setup installs it)";        \
    }                                                                                       \
  } while (0)

// The same for a file or folder that an installed package provides.
#define VANTOR_REQUIRE_PATH(path)                                                           \
  do {                                                                                      \
    if (!::base::testing::HavePath(path)) {                                                 \
      if (::base::testing::ToolsRequired()) FAIL() << "missing: " << (path);                \
      GTEST_SKIP() << "missing: " << (path) << " (scripts/setup installs it)";             \
    }                                                                                       \
  } while (0)

#define VANTOR_REQUIRE_ROOT()                                                               \
  do {                                                                                      \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";                                     \
  } while (0)
