// The folder of the official ClamAV databases ("main.cvd", "daily.cvd") and
// of the compiled cache made from them.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/clamav/db.h"

namespace clamav {

struct Store {
  std::string Dir;

  // Loads the stored containers (signed ones only), builds the DB and writes
  // it as the compiled cache in Dir.
  base::Result<std::shared_ptr<const DB>> Compile() const;
  // Maps the compiled cache of Dir.
  base::Result<std::shared_ptr<const DB>> Open() const;
};

}  // namespace clamav
