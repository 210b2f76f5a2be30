/*
 * Checks the outcomes of attempt: true after a normal return, false after a parse error or even a
 * thrown int, and a deadline that reaches the caller.
 */
#include "internal/engine/attempt.h"

#include <gtest/gtest.h>

#include "internal/engine/parse_error.h"
#include "internal/engine/scan_context.h"

namespace engine {
namespace {

TEST(Attempt, ReportsWhetherTheOperationReturned) {
  int runs = 0;
  EXPECT_TRUE(attempt([&] { ++runs; }));
  EXPECT_FALSE(attempt([] { throw parseError("roto"); }));
  EXPECT_FALSE(attempt([] { throw 42; }));
  EXPECT_EQ(runs, 1);
}

TEST(Attempt, DeadlineIsRaisedAgain) {
  EXPECT_THROW(attempt([] { throw deadlineExceeded{}; }), deadlineExceeded);
}

}  // namespace
}  // namespace engine
