// The pieces of the Linux table: the SSH daemon's effective settings and
// reload, kernel parameters with their drop-in files, pending updates.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/posture/posture.h"
#include "internal/posture/system.h"

namespace posture {

// The value of key (lower case, as "sshd -T" prints it) in the daemon's
// effective settings; empty when sshd fails without output or lacks the key.
std::string sshSetting(const System& system, std::string_view key);
// The same, read from the text "sshd -T" printed.
std::string readSSHSetting(std::string_view output, std::string_view key);

// Tests the daemon's configuration, then reloads the unit "ssh", else "sshd".
base::Status reloadSSH(const System& system);

// The live value's file: settings.proc_sys with the key's dots as folders.
std::string sysctlPath(const Settings& settings, std::string_view key);
// "90-sentrovane-<key with dashes for dots>.conf" in settings.sysctl_dir.
std::string sysctlFile(const Settings& settings, std::string_view key);

// "fail" when security updates wait to be installed, per apt or else dnf.
std::string_view pendingUpdates(const System& system);

}  // namespace posture
