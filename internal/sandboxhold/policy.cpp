/*
 * Replaces out-of-range hold settings in a copy with fixed defaults, not with the nearest bound: a
 * 5-second timeout becomes 300.
 */
#include "internal/sandboxhold/policy.h"

namespace sandboxhold {

Policy Policy::Defaults() const {
  Policy p = *this;
  if (p.TimeoutSeconds < 10 || p.TimeoutSeconds > 1800) p.TimeoutSeconds = 300;
  if (p.TimeoutAction != "allow") p.TimeoutAction = "block";
  if (p.MaxBytes < 2 || p.MaxBytes > 64 << 20) p.MaxBytes = 16 << 20;
  if (p.MaxPerHour < 1 || p.MaxPerHour > 100) p.MaxPerHour = 10;
  return p;
}

}  // namespace sandboxhold
