// The quarantine folder itself: its creation, and the lock under which
// quarantines share it while samples left by a killed quarantine are
// cleared away.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/files.h"

namespace detect {

// Creates folder and its missing parents with mode 0700; an existing folder
// is left as it is.
base::Status makeQuarantineFolder(const std::string& folder);

// Takes the folder's lock for one quarantine and returns the descriptor that
// holds it; closing it lets go. Every running quarantine holds the lock
// shared, in this process or another. When no one holds it, the lock is
// first taken alone and the samples that a killed quarantine left without
// their record are removed, along with its unfinished records: none of them
// can belong to a quarantine still running. May wait for another caller's
// removal to end.
base::Result<base::UniqueFd> lockQuarantineFolder(const std::string& folder);

}  // namespace detect
