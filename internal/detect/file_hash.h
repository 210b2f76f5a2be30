// The SHA-256 of a file, as the scan, the quarantine and the decoys take it.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace detect {

// The SHA-256 of the file at path in lower-case hex, streamed through one
// buffer. The path is opened without following a symbolic link and without
// blocking (base::OpenNoFollow), so a FIFO, device or link standing there
// fails at once instead of stalling the caller; only a regular file is read.
// Open and read errors are returned as the system gave them
// (base::IsNotExist tells a missing file). Safe from any thread.
base::Result<std::string> hashFile(const std::string& path);

// The SHA-256 of what is left to read of the open file fd, in lower-case
// hex; path names it in errors. The descriptor stays the caller's.
base::Result<std::string> hashOpenFile(int fd, const std::string& path);

}  // namespace detect
