// pf enable references (macOS): pf stays enabled while any reference is
// held, so the agent never switches it off under other software.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/enforce/runner.h"

namespace enforce {

// Whether pf is enabled ("pfctl -s info"); read through query, so a dry run fails.
base::Result<bool> PFEnabled(const base::Context& context, Runner& runner);
// Enables pf with a new reference ("pfctl -E") and returns its token.
base::Result<std::string> PFEnable(const base::Context& context, Runner& runner);
// Drops one reference ("pfctl -X token", a best-effort step run directly);
// a token other than decimal digits runs nothing.
base::Status PFRelease(const base::Context& context, Runner& runner, std::string_view token);

}  // namespace enforce
