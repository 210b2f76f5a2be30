// The suite leaves the machine's namespaces before any test or task starts.
#include <cstdio>

#include <gtest/gtest.h>

#include "sandbox_testing.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const std::string failed = e2e::EnterSandbox(); !failed.empty()) {
    std::fprintf(stderr, "vantor-agent_e2e: %s\n", failed.c_str());
    return 1;
  }
  return RUN_ALL_TESTS();
}
