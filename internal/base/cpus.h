// How many processors this process may use, for sizing worker pools.
#pragma once

namespace base {

// The processors in this process's affinity mask (what a container or
// taskset allows), else the machine's count; at least 1. Thread-safe.
int AvailableCPUs();

// Whether the processor runs AVX2 instructions: asked once, on x86-64 only
// (false elsewhere), for code that picks a vector loop at run time. Thread-safe.
bool CPUHasAVX2();

}  // namespace base
