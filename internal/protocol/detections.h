// The short local list of security detections shown to the computer's user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/protocol/records.h"

namespace protocol {

// The detection record of an event, or nothing for events that are not
// detections. ID is left 0 for the agent to number.
std::optional<Detection> DetectionOf(const Event& event);
// The short display name of an object: a file or folder name, an address, a device.
std::string BareName(std::string_view text);
// Whether a text is a hexadecimal digest of 32, 40 or 64 characters.
bool looksLikeHash(std::string_view text);

}  // namespace protocol
