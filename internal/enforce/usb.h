// USB mass-storage plans: "block" stops the storage driver from loading
// (linux: a modprobe file; windows: a registry policy and the USBSTOR start
// type), any other mode lifts that again. macOS ejects volumes itself, so
// its plan is empty. Pure.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/enforce/runner.h"

namespace enforce {

base::Result<Plan> USBPlan(std::string_view platform, std::string_view mode);

}  // namespace enforce
