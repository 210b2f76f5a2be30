// The parser guard: a parser's failure is recorded, not propagated, so one
// unreadable structure never ends the whole analysis.
#pragma once

#include <functional>

namespace engine {

// Runs op and returns true when it returned normally. deadlineExceeded is
// raised again unchanged; any other exception is discarded with its message
// and gives false.
bool attempt(const std::function<void()>& op);

}  // namespace engine
