// Small text operations with Go's semantics where users see the result.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view text);

}  // namespace base
