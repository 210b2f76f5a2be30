// Security posture of the computer: which settings are as recommended, what
// software is installed, which sockets listen; and the fix and undo of the
// settings that can be changed safely.
//
// Everything is read and run through a System (Host on the real machine).
// The package keeps no state: calls may run at the same time from any task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/posture/system.h"
#include "internal/protocol/records.h"

namespace posture {

// Fixed places and the clock the checks use; tests point them elsewhere.
struct Settings {
  // Where the SSH fix writes its drop-in; must exist.
  std::string sshd_config_dir = "/etc/ssh/sshd_config.d";
  // Where kernel-parameter fixes write their drop-ins; must exist.
  std::string sysctl_dir = "/etc/sysctl.d";
  // Live kernel parameters.
  std::string proc_sys = "/proc/sys";
  // The folder whose bundles make the macOS inventory.
  std::string applications = "/Applications";
  std::string socketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
  // The time the age of the newest Windows patch is judged at.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// "este ajuste no se corrige de forma automática": no such check on the
// platform, or the check has no automatic fix (or undo). Compare with Is().
const base::Error& ErrNotAutomatic();

struct Collection {
  std::vector<protocol::Package> software;     // at most kMaxSoftware
  std::vector<protocol::PostureCheck> checks;  // in table order
  std::vector<protocol::ListeningPort> ports;  // sorted, at most kMaxPorts
};

inline constexpr size_t kMaxSoftware = 6000;
inline constexpr size_t kMaxPorts = 500;

// The inventory, the listening ports and every check of the platform ("darwin",
// "linux", "windows"; any other word gives three empty lists and runs
// nothing). Never fails: what cannot be read shows as a status word or a
// missing entry. Runs many commands one after another; call it from a task
// of its own.
Collection Collect(const System& system, std::string_view platform, const Settings& settings = {});

// Applies the recommended value of check id on platform, then probes again:
// the fix's own error, ErrNotAutomatic(), or "el ajuste se aplicó pero el
// equipo sigue igual" when the probe does not pass afterwards.
base::Status Fix(const System& system, std::string_view platform, std::string_view id, const Settings& settings = {});

// Puts back what Fix changed: the undo's own error, or ErrNotAutomatic().
base::Status Undo(const System& system, std::string_view platform, std::string_view id, const Settings& settings = {});

}  // namespace posture
