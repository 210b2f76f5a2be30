/*
 * Holds the package's one replaceable clock, built on first use, which now() reads and
 * setNowForTesting() changes.
 */
#include "internal/telemetry/clock.h"

#include <utility>

namespace telemetry {
namespace {

base::ReplaceableClock& clock() {
  static base::ReplaceableClock clock;
  return clock;
}

}  // namespace

base::Time now() { return clock().Now(); }

void setNowForTesting(std::function<base::Time()> replacement) { clock().SetForTesting(std::move(replacement)); }

}  // namespace telemetry
