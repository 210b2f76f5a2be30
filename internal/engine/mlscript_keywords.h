// The script model's eight keyword families ("kw_<name>_per_kb"): each an
// expression of the form \b(?:w1|w2|...) in which some words end in \b, all
// read without regard to case. The counts come from a hand matcher that walks
// one trie of every family's words at each word boundary, which gives exactly
// the successive leftmost-first, non-overlapping matches of the expressions.
// A text holding U+017F or U+212A, which RE2's case folding reads as s and k,
// is counted by the expressions themselves (compiled on first need).
// Pure functions over read-only tables; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine {

inline constexpr size_t kMLKeywordFamilies = 8;

// The families' names in feature order.
const std::array<std::string_view, kMLKeywordFamilies>& mlKeywordFamilyNames();

// Matches of each family's expression in text, at most cap each, in the
// families' order.
std::array<uint64_t, kMLKeywordFamilies> mlCountKeywords(std::string_view text, size_t cap);

}  // namespace engine
