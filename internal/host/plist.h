// Property-list output of macOS tools, converted to JSON by plutil.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace host {

// Runs argv and passes its standard output through
// "plutil -convert json -o - -"; the JSON text, or the first failure.
base::Result<std::string> plistJSON(const base::Context& context, const std::vector<std::string>& argv);

}  // namespace host
