// The connection to the Windows file-system filter driver "VantorFlt",
// through which the driver's questions arrive. The driver exists only on
// Windows: here Connect always fails with ErrNoDriver.
#pragma once

#include <memory>

#include "internal/base/error.h"

namespace prefilter {

// "VantorFlt solo existe en Windows".
const base::Error& ErrNoDriver();

class Port {
 public:
  // Always succeeds.
  base::Status Close();
};

base::Result<std::unique_ptr<Port>> Connect();

}  // namespace prefilter
