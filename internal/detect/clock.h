// The package's clock: every event and record time of the scan, the
// quarantine and the decoys is taken from now().
#pragma once

#include <functional>

#include "internal/base/time.h"

namespace detect {

// The current wall-clock time in UTC.
base::Time now();

// Replaces the clock until called again with an empty function, which brings
// back the real one. For tests only: not safe while another thread calls now().
void setNowForTesting(std::function<base::Time()> clock);

}  // namespace detect
