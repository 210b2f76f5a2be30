// Required literals of a regular expression in RE2 syntax: a list of texts one
// of which occurs (ASCII letters compared without regard to case) in every
// match, so that a text holding none of them cannot match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr size_t kUnbounded = SIZE_MAX;

// The most a part of a pattern can match: characters and line feeds among
// them, either of them kUnbounded. With spaces, the part may hold any number
// of free characters besides (white space of ASCII and every character beyond
// ASCII, those of runs such as \s+), and lines is kUnbounded. words counts
// runs of any length that hold no ASCII white space (such as \S* or
// [A-Za-z0-9]{20,}): each lies within one stretch of text between such bytes.
struct regexExtent {
  size_t chars = 0;
  size_t lines = 0;
  bool spaces = false;
  size_t words = 0;
  friend bool operator==(const regexExtent&, const regexExtent&) = default;
};

// A required literal and how far a match that holds it through this literal
// of the pattern can reach before its first byte and after its last one.
struct requiredLiteral {
  std::string text;
  regexExtent before;
  regexExtent after;
};

// Each literal is at least 2 bytes of ASCII with A-Z lowered. Empty when the
// pattern has no such list (it must always run). re2Text must be a pattern
// that RE2 compiles.
std::optional<std::vector<std::string>> requiredLiterals(std::string_view re2Text);
// The same list with each literal's reach. A class counts as a line feed
// unless it plainly is none.
std::optional<std::vector<requiredLiteral>> requiredLiteralsWithReach(std::string_view re2Text);

}  // namespace engine
