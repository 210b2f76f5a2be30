// A cheap exact test that lets a pattern such as \b[A-Z]?[a-z]{21,}\d*\b skip
// its regex search: every match of it holds a maximal run of lowercase
// letters of its own, so a text with fewer such runs than the matches needed
// cannot give them.
#pragma once

#include <cstddef>
#include <string_view>

namespace engine {

// Whether text holds at least count maximal runs of at least length ASCII
// lowercase letters (a-z). Reads each byte once, 64 at a time as bits,
// without a branch per byte or per run. length must be above 0.
bool hasLowercaseRuns(std::string_view text, size_t length, size_t count);

}  // namespace engine
