// The agent's version and platform words, fixed when the program is built.
#pragma once

#include <string_view>

#include "internal/update/manifest.h"

namespace agent {

// The version sent in enrolments and check-ins and compared with releases.
std::string_view AgentVersion();

// The build's platform and processor words ("darwin"/"linux", "amd64"/"arm64").
inline constexpr std::string_view kPlatform = update::kPlatform;
inline constexpr std::string_view kArch = update::kArch;

}  // namespace agent
