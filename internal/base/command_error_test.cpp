/*
 * Checks the joined text of name, cause and trimmed output, and that the result matches both the
 * cause and what the cause wraps.
 */
#include "internal/base/command_error.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace base {
namespace {

TEST(CommandFailedTest, NamesCauseAndTrimmedOutput) {
  const Error cause("exit status 1");
  const Error error = CommandFailed("pfctl", cause, "\n  pfctl: bad rule\n\n");
  EXPECT_EQ(error.message(), "pfctl: exit status 1: pfctl: bad rule");
  EXPECT_TRUE(error.Is(cause));
}

// White space alone trims to nothing, so both calls must give the same text, separator included.
TEST(CommandFailedTest, EndsInSeparatorWithoutOutput) {
  EXPECT_EQ(CommandFailed("nft", Error("exit status 2"), " \t\n").message(), "nft: exit status 2: ");
  EXPECT_EQ(CommandFailed("nft", Error("exit status 2"), "").message(), "nft: exit status 2: ");
}

TEST(CommandFailedTest, KeepsWhatTheCauseWraps) {
  const Error cause = Error::Wrap("signal: killed", ContextCanceled());
  EXPECT_TRUE(CommandFailed("sh", cause, "x").Is(ContextCanceled()));
}

}  // namespace
}  // namespace base
