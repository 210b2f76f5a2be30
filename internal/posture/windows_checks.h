// The pieces of the Windows table: registry values through "reg", and the
// age of the newest installed patch.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/posture/system.h"

namespace posture {

inline constexpr int kPatchAgeDays = 45;

// The data of value name under key, as "reg query" prints it (DWORD values
// as "0x1"); none when the tool fails or prints no such value.
std::optional<std::string> regValue(const System& system, const std::string& key, const std::string& name);
// The same, read from the text "reg query <key> /v <name>" printed.
std::optional<std::string> readRegValue(std::string_view output, std::string_view name);

// "pass" when now is at most kPatchAgeDays days after midnight UTC of the
// date text ("2024-05-31"), "fail" when later, "unknown" when the text is no
// such date.
std::string_view patchAge(std::string_view text, std::chrono::system_clock::time_point now);

}  // namespace posture
