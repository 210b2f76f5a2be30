// Cutting a text to a number of UTF-16 code units without splitting a character.
#pragma once

#include <cstddef>
#include <string_view>

namespace engine {

// The longest prefix whose every character starts before unit n; a character
// beyond U+FFFF that starts at unit n-1 stays whole, so the result may hold
// n+1 units. Each ill-formed byte counts as one character of one unit.
std::string_view truncateUnits(std::string_view text, size_t n);

}  // namespace engine
