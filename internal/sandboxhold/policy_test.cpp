/*
 * Runs a table of settings through Defaults, covering zeros, the inclusive limits and values just
 * outside them, and checks that the mode and the publishers pass through untouched.
 */
#include "internal/sandboxhold/policy.h"

#include <gtest/gtest.h>

namespace sandboxhold {
namespace {

TEST(Policy, DefaultsClampEachField) {
  struct Case {
    int64_t timeout;
    const char* action;
    int64_t maxBytes, perHour;
    int64_t wantTimeout;
    const char* wantAction;
    int64_t wantBytes, wantPerHour;
  } cases[] = {
      {0, "", 0, 0, 300, "block", 16 << 20, 10},
      {10, "allow", 2, 1, 10, "allow", 2, 1},
      {1800, "ALLOW", 64 << 20, 100, 1800, "block", 64 << 20, 100},
      {9, "block", 1, 101, 300, "block", 16 << 20, 10},
      {1801, "x", (64 << 20) + 1, -1, 300, "block", 16 << 20, 10},
  };
  for (const auto& c : cases) {
    Policy p{"report", c.timeout, c.action, c.maxBytes, c.perHour, {"Acme"}};
    Policy d = p.Defaults();
    EXPECT_EQ(d.Mode, "report");
    EXPECT_EQ(d.TimeoutSeconds, c.wantTimeout);
    // The comparison is case-sensitive, so "ALLOW" becomes "block" even in the row whose numbers
    // all sit at their upper limits and are kept.
    EXPECT_EQ(d.TimeoutAction, c.wantAction);
    EXPECT_EQ(d.MaxBytes, c.wantBytes);
    EXPECT_EQ(d.MaxPerHour, c.wantPerHour);
    EXPECT_EQ(d.TrustedPublishers, std::vector<std::string>{"Acme"});
  }
}

}  // namespace
}  // namespace sandboxhold
