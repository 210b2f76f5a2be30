// How host facts run their commands: by name through PATH, never through a
// shell, each under a time limit so that a hung tool cannot stall a check-in.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace host {

inline constexpr std::chrono::seconds kCommandLimit{10};

// Standard output of a command that must exit with status 0 before the
// context ends; standard error is discarded. A failure is prefixed with the
// program's name.
base::Result<std::string> runCommand(const base::Context& context, const std::vector<std::string>& argv,
                                     std::optional<std::string> input = std::nullopt);

// Standard output of name with args under kCommandLimit, or the empty text when
// the command cannot start, exits non-zero or runs out of time: a missing
// fact is no reason to stop the caller.
std::string output(const std::string& name, const std::vector<std::string>& args);

}  // namespace host
