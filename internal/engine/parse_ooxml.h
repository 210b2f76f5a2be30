// The "ooxml" facts group, a summary of an OOXML document's "zip" group.
#pragma once

#include "internal/engine/facts_value.h"

namespace engine {

// Built from the zip group that parseZip returned for a file detected as OOXML.
Fact ooxmlSummary(const Fact& zipGroup);

}  // namespace engine
