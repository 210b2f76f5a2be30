/*
 * Each load stands alone, so a copy taken while checks run can mix counts from different moments.
 */
#include "internal/onaccess/protocol.h"

namespace onaccess {

Counters CountersOf(const Stats& stats) {
  return {.Checked = stats.Checked.load(),
          .Denied = stats.Denied.load(),
          .Skipped = stats.Skipped.load(),
          .Excluded = stats.Excluded.load(),
          .Overflow = stats.Overflow.load()};
}

}  // namespace onaccess
