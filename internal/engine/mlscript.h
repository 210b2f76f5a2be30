// The script shape vector ("svml-script-features-1"): 43 values that the
// script model reads from the text of a script — line and identifier shape,
// quoted strings, concatenations and calls, character classes, entropy and
// eight families of risky keywords per kilobyte. Only the first 1 MiB is read
// and every expression has a match cap, so the cost is bounded.
// Pure functions over read-only tables; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/mlscript_keywords.h"
#include "internal/engine/mlvector.h"

namespace engine {

struct scriptText;

// Never fails. facts supplies the language ("script"."language"). head, when
// given, is this analysis's decoded head of data and spares a second decoding
// when it holds exactly the bytes read here (not owned; read only).
mlVector mlScriptFeatures(const Fact& facts, std::string_view data, const scriptText* head = nullptr);
// The 43 names, the same for every input.
const std::vector<std::string>& mlScriptFeatureNames();

// Matches of each keyword family's expression (at most 100,000 each), in the
// families' order (see mlscript_keywords.h).
std::array<uint64_t, kMLKeywordFamilies> mlCountWords(std::string_view text);
// A trimmed line that is a comment in one of the script languages.
bool mlComment(std::string_view line);
// The first match of [A-Za-z_\x{00C0}-\x{024F}][A-Za-z0-9_\x{00C0}-\x{024F}]*
// at or after from, the longest there; empty for none. Any bytes: an
// ill-formed subpart is one character that no identifier holds.
std::string_view mlNextIdentifier(std::string_view text, size_t from);
// Shannon entropy in bits per code point.
double runeEntropy(std::string_view text);

}  // namespace engine
