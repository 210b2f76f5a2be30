// How many processors this process may use, for sizing worker pools.
#pragma once

namespace base {

// The processors in this process's affinity mask (what a container or
// taskset allows), else the machine's count; at least 1. Thread-safe.
int AvailableCPUs();

}  // namespace base
