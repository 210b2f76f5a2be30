// Executable and document signatures found anywhere in the first bytes of
// an input: a dropper carries its payload's headers inside it.
#pragma once

#include <string_view>

#include "internal/engine/facts_value.h"

namespace engine {

// The `embedded` group: counts of PE, ELF, thin Mach-O, ZIP and PDF headers
// in the first 8 MiB (the input's own header at offset 0 not counted when it
// is of the detected type), the scan ending after 10 hits in all.
Fact findEmbedded(std::string_view bytes, std::string_view type);

}  // namespace engine
