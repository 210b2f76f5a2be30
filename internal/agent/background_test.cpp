#include "internal/agent/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/agent/background_testing.h"
#include "internal/base/exec.h"
#include "internal/base/testing/status_matchers.h"

namespace agent {
namespace {

using base::testing::IsOk;
using ::testing::HasSubstr;

constexpr const char* kLateObjectChild = "BackgroundChild.WorkLeftRunningUsesALateObject";
constexpr const char* kLateObjectChildVariable = "VANTOR_BACKGROUND_CHILD";
constexpr int kLateObjectUsedDead = 3;

// Set when the late object is destroyed. Constant-initialised and never
// destroyed itself, so work may read it at any point of the exit.
std::atomic<bool> lateObjectDead{false};

// Stands for what work uses that is made after the task list, such as the
// compiled patterns of a parser.
struct lateObject {
  ~lateObject() { lateObjectDead.store(true); }
};

lateObject& theLateObject() {
  static lateObject object;
  return object;
}

// Only as the child of the test below: leaves work that waits for its process
// context to end and then uses the late object, exiting kLateObjectUsedDead
// when that object is already gone.
TEST(BackgroundChild, WorkLeftRunningUsesALateObject) {
  if (std::getenv(kLateObjectChildVariable) == nullptr) GTEST_SKIP() << "runs only as BackgroundTest's child";
  startBackground([](const base::Context& process) {
    process.Wait();
    if (lateObjectDead.load()) ::_exit(kLateObjectUsedDead);
    (void)theLateObject();
  });
  (void)theLateObject();  // made now, after the task list
}

// Work a test leaves running is stopped before the binary's static objects
// go, so it never uses one already destroyed.
TEST(BackgroundTest, WorkLeftByATestEndsBeforeStaticObjects) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const base::RunOutput ran =
      base::Run(base::Context(),
                {.argv = {self, std::string("--gtest_filter=") + kLateObjectChild},
                 .env = {{kLateObjectChildVariable, "1"}}},
                {.capture = base::Capture::kMerged, .timeout = std::chrono::seconds(60)});
  EXPECT_THAT(ran.status, IsOk()) << "exit status " << kLateObjectUsedDead
                                  << " means the work found the late object destroyed\n"
                                  << ran.out;
  EXPECT_THAT(ran.out, HasSubstr(std::string("[       OK ] ") + kLateObjectChild)) << ran.out;
}

}  // namespace
}  // namespace agent
