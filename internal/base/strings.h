// Small text operations with Go's semantics where users see the result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The text without leading and trailing Unicode white space.
std::string TrimSpace(std::string_view text);
// The same, as a part of text.
std::string_view TrimSpaceView(std::string_view text);

// The text with the ASCII letters A-Z lowered and every other byte as it is:
// for names and hex digits that are ASCII by definition.
std::string ToLowerASCII(std::string_view text);

// The pieces between each separator; n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace base
