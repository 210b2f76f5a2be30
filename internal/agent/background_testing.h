// Stops background work at the end of a test binary. GoogleTest's main
// returns without StopBackground, and static destruction would then end the
// objects work uses (those made after the task list) before the task list
// joins it. Including this header registers, once per binary, a global
// environment whose TearDown, after the last test and before main returns,
// calls StopBackground. Every test binary that can start background work
// includes it through its package's test helper header.
//
// After that TearDown, work begins cancelled: a binary whose environments are
// made again between repeats (--gtest_recreate_environments_when_repeating,
// --gtest_repeat=-1) runs later rounds' work cancelled.
#pragma once

#include <gtest/gtest.h>

#include "internal/agent/background.h"

namespace agent::testing {

class StopBackgroundAfterTests : public ::testing::Environment {
 public:
  void TearDown() override { StopBackground(); }
};

// GoogleTest owns the environment.
inline ::testing::Environment* const kStopBackgroundAfterTests =
    ::testing::AddGlobalTestEnvironment(new StopBackgroundAfterTests);

}  // namespace agent::testing
