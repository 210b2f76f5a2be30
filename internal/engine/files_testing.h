// Test helper of the engine package: reads a fixture file whole.
#pragma once

#include <string>

#include "internal/base/testing/temp_dir.h"

namespace engine::testing {

// The bytes of the file at path ("" when it cannot be read).
inline std::string readFile(const std::string& path) { return base::testing::ReadFile(path); }

}  // namespace engine::testing
