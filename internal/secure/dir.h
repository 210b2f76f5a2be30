// The agent's private folders: readable and writable by their owner alone.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace secure {

// Creates the folder with its missing parents and forces it to mode 0700,
// also when it already existed. The first failure is returned.
base::Status Dir(const std::string& path);

}  // namespace secure
