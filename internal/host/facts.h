// Facts about the computer itself: when it booted, its name and its
// operating-system version. Each degrades to a default instead of failing.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/time.h"

namespace host {

// The kernel's status file that holds the boot time on Linux.
inline constexpr char kProcStat[] = "/proc/stat";

// The moment the computer booted, in local time; the zero time when it
// cannot be read.
base::Time BootTime();

// BootTime with the kernel status file at procStat: when that file can be
// read it alone decides; otherwise "sysctl -n kern.boottime" is asked.
base::Time BootTimeFrom(const std::filesystem::path& procStat);

// The host name, or "desconocido" when the system cannot give it.
std::string Hostname();

// "macOS " followed by the product version, asked once per process; "macOS "
// alone when the version cannot be had.
std::string OSVersion();

}  // namespace host
