// The `signature` group: whether the input's format declares a code or
// document signature. Nothing is verified here.
#pragma once

#include <string_view>

#include "internal/engine/facts_value.h"

namespace engine {

// parsers maps each format key whose parser ran to its group or null.
Fact signatureFacts(const Fact& parsers, std::string_view type);

}  // namespace engine
