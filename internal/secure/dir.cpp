/*
 * Forwards to base::EnsurePrivateDir and returns its status unchanged.
 */
#include "internal/secure/dir.h"

#include "internal/base/files.h"

namespace secure {

base::Status Dir(const std::string& path) { return base::EnsurePrivateDir(path); }

}  // namespace secure
