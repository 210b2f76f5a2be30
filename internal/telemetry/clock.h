// The package's clock: the file-event budget and the fallback time of an
// event with an unreadable time stamp both read now().
#pragma once

#include <functional>

#include "internal/base/time.h"

namespace telemetry {

// The current wall-clock time in UTC.
base::Time now();

// Replaces the clock until called again with an empty function, which brings
// back the real one. For tests only: not safe while another thread calls now().
void setNowForTesting(std::function<base::Time()> clock);

}  // namespace telemetry
