// A direct reader of the usual eslogger line, which fills the members that
// decodeES reads in one pass over the text and builds nothing for the rest.
// Package-private.
#pragma once

#include <string_view>

#include "internal/telemetry/es_message.h"

namespace telemetry {

// Fills out from line and returns true only when the line is one the general
// JSON decoder reads the same way: one object of valid JSON in ASCII, with no
// \u escape, no number in exponent form, nesting of at most 64 levels, no
// member read twice, no key that names a read member in other letter case,
// and every read member of the expected type (integers without fraction,
// sign of zero or more than 18 digits). Otherwise returns false and leaves out
// partly filled; the caller then decodes the line with the general decoder.
bool scanES(std::string_view line, esMessage& out);

}  // namespace telemetry
