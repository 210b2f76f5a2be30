// gMock matchers for base::Result<T> and base::Status that print the error's
// message when they fail:
//   EXPECT_THAT(Load(path), IsOk());
//   EXPECT_THAT(Save(bad), IsErrorWith("la carpeta del estado es compartida: /tmp"));
//   EXPECT_THAT(Save(bad), IsErrorWith(::testing::HasSubstr("compartida")));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "internal/base/error.h"

namespace base::testing {

MATCHER(IsOk, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << arg.error().message() << "\"";
  return false;
}

// Fails when arg succeeded; otherwise matches the error's message.
MATCHER_P(IsErrorWith, message_matcher, "fails with a message that " +
                                            ::testing::DescribeMatcher<std::string>(message_matcher)) {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(message_matcher, arg.error().message(), result_listener);
}

}  // namespace base::testing
