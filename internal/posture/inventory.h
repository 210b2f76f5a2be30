// The installed software of each platform, read from its own tools' output.
// Best effort: a missing tool or unreadable output gives a shorter list.
#pragma once

#include <string_view>
#include <vector>

#include "internal/posture/posture.h"
#include "internal/posture/system.h"
#include "internal/protocol/records.h"

namespace posture {

// The platform's list, cut to its first kMaxSoftware entries; empty for an
// unknown platform word.
std::vector<protocol::Package> software(const System& system, std::string_view platform, const Settings& settings);

// The bundles directly inside settings.applications, in name order, with
// the version plutil reads from each Info.plist.
std::vector<protocol::Package> darwinSoftware(const System& system, const Settings& settings);

// The dpkg database, else the rpm database.
std::vector<protocol::Package> linuxSoftware(const System& system);

// The registry's Uninstall keys, native view first, then the 32-bit one.
std::vector<protocol::Package> windowsSoftware(const System& system);

// The programs that "reg query <key> /s" printed: one per key with a
// DisplayName, with its DisplayVersion when it has one.
std::vector<protocol::Package> parseUninstall(std::string_view output);

}  // namespace posture
