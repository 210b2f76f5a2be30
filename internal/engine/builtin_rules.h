// The rules document built into the program (builtin_rules.json, embedded
// at build time), used when no definitions package supplies its own.
#pragma once

#include <string_view>

namespace engine {

std::string_view builtinRulesDocument();

}  // namespace engine
