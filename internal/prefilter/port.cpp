/*
 * Answers for a system without the filter driver: Connect fails with ErrNoDriver, and Close does
 * nothing.
 */
#include "internal/prefilter/port.h"

namespace prefilter {

const base::Error& ErrNoDriver() {
  static const base::Error error("VantorFlt solo existe en Windows");
  return error;
}

base::Status Port::Close() { return {}; }

base::Result<std::unique_ptr<Port>> Connect() { return base::Fail(ErrNoDriver()); }

}  // namespace prefilter
