// What a file's name and folder say about it: the path group of the facts
// document, the shared name helpers, and the test for operating-system files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"

namespace engine {

class patternRegistry;

// Whether a text holds a bidirectional control that can disguise a name or a line.
bool hasBidiControl(std::string_view text);

// The last element of the path (backslashes read as slashes, a drive prefix
// and trailing slashes dropped).
std::string baseName(std::string_view path);
// The lower-cased text after the last dot of the base name; empty when there
// is no dot or the only dot opens the name.
std::string extensionOf(std::string_view path);
// The lower-cased pieces after the first of the base name split at every dot.
std::vector<std::string> extensionChain(std::string_view path);

// The `path` group for a path and the detected format type. Pure: the file
// system is never consulted.
Fact pathSignals(std::string_view path, std::string_view type);

// True when the path belongs to the operating system (checked on the text
// alone, after lexical clean-up).
bool SystemFile(std::string_view path);

// Start-up registration of this file's patterns (see builtin_patterns.h).
void registerPathPatterns(patternRegistry& registry);

}  // namespace engine
