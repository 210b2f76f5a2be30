// The target description block of logical signatures.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/tables.h"

namespace clamav {

base::Result<targetBlock> parseTargetBlock(std::string_view text);

}  // namespace clamav
