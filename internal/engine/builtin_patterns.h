// The one start-up step that registers every built-in ECMAScript-style
// pattern of the engine, so that all their literals are in the table before
// the prefilter's automaton is built.
//
// A source file with built-in patterns declares, in its header, a function
// `void register<Name>Patterns(patternRegistry&)` that compiles them with
// mustRe and keeps the references, and adds that function to the list in
// builtin_patterns.cpp. Its own code reaches the patterns only through an
// accessor that calls initBuiltinPatterns() first.
#pragma once

#include <deque>

#include "internal/engine/jsregex.h"

namespace engine {

class literalPrefilter;

// Registers every built-in pattern, once per process; later calls return at once.
void initBuiltinPatterns();

// The literal table of the built-in patterns, after initBuiltinPatterns().
literalPrefilter& builtinPrefilter();

// Every built-in pattern, after initBuiltinPatterns().
const std::deque<jsRe>& builtinPatterns();

}  // namespace engine
