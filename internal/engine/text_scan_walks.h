// The walks that bound a window around a literal occurrence: how far back
// from, or on from, a byte offset a part of a pattern can reach, given what it
// can match (its regexExtent). Characters are split as UTF-8 lead bytes start
// them; a stray continuation byte at offset 0, or where a walk on from an
// offset starts, starts one too. Every walk takes the bytes it passes from
// walked (never below 0) and stops when walked is used up, so that many walks
// together stay linear in the text.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/engine/regex_literals.h"

namespace engine::walks {

// How far back from at a part can start that holds at most e.chars
// characters, not counting free ones (ASCII white space and every character
// beyond ASCII) when e.spaces is set.
size_t spreadBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked);
// How far on from at a part can end, as spreadBefore counts.
size_t spreadAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked);

// How far back from at a part can start that holds e.words runs without
// ASCII white space besides its characters: every stretch between ASCII white
// space that it reaches into past a counted byte costs a character or a run.
size_t stretchesBefore(std::string_view text, size_t at, const regexExtent& e, size_t& walked);
// How far on from at a part can end, as stretchesBefore counts.
size_t stretchesAfter(std::string_view text, size_t at, const regexExtent& e, size_t& walked);

}  // namespace engine::walks
