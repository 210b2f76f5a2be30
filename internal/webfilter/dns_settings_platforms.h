// The per-platform halves of the DNS settings (dns_settings_darwin.cpp,
// _linux.cpp, _windows.cpp), reached through the functions of dns_settings.h.
#pragma once

#include <string>
#include <vector>

#include "internal/webfilter/dns_settings.h"

namespace webfilter {

// A list written as null when it holds nothing, as a list never made.
base::Slice<std::string> orNil(std::vector<std::string> list);

base::Result<Snapshot> readDarwin(const base::Context& ctx, const CommandFunc& run);
base::Result<Snapshot> readWindows(const base::Context& ctx, const CommandFunc& run);

base::Result<enforce::Plan> darwinInstallPlan(const Snapshot& snapshot);
base::Result<enforce::Plan> darwinRestorePlan(const Snapshot& snapshot);
base::Result<enforce::Plan> linuxInstallPlan(const Snapshot& snapshot);
base::Result<enforce::Plan> linuxRestorePlan(const Snapshot& snapshot);
base::Result<enforce::Plan> windowsInstallPlan(const Snapshot& snapshot);
base::Result<enforce::Plan> windowsRestorePlan(const Snapshot& snapshot);

}  // namespace webfilter
