// Required literals of a regular expression in RE2 syntax: a list of texts one
// of which occurs (ASCII letters compared without regard to case) in every
// match, so that a text holding none of them cannot match.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Each literal is at least 2 bytes of ASCII with A-Z lowered. Empty when the
// pattern has no such list (it must always run). re2Text must be a pattern
// that RE2 compiles.
std::optional<std::vector<std::string>> requiredLiterals(std::string_view re2Text);

}  // namespace engine
