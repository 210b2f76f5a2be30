/*
 * Asks the kernel for the affinity mask before falling back to the machine's count.
 */
#include "internal/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

int AvailableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  // hardware_concurrency() returns 0 when it cannot tell, hence the floor.
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool CPUHasAVX2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace base
