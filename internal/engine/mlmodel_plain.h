// A fast reader of a tree model's text in the plain form the trainer writes:
// compact JSON, the members in their written order, strings of printable
// ASCII without escapes and numbers that convert exactly. It reads such a
// text as the JSON codec does, several times faster; any other text is left
// to the codec.
#pragma once

#include <optional>
#include <string_view>

#include "internal/engine/mlmodel.h"

namespace engine {

// The model, when text is wholly in the plain form; nothing otherwise.
std::optional<mlModel> readPlainModel(std::string_view text);

}  // namespace engine
