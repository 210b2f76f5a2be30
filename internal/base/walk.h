// Walks a file tree the way the scanning commands read it.
#pragma once

#include <functional>
#include <string>

namespace base {

// Called for each regular file; false stops the walk (a failed write, say).
using WalkFileFn = std::function<bool(const std::string& path)>;
// Called for each path that cannot be examined (lstat) or folder that cannot
// be listed.
using WalkErrorFn = std::function<void(const std::string& path)>;

// Visits root and, when it is a folder, everything under it: depth-first,
// names in byte order, never following symbolic links, passing over
// everything that is neither a regular file nor a folder. The pending paths
// are held on the heap, so a deep tree cannot exhaust the call stack.
// Returns false when file stopped the walk. Not thread-safe per call: the
// callbacks run on the calling thread.
bool WalkFiles(const std::string& root, const WalkFileFn& file, const WalkErrorFn& unreadable);

}  // namespace base
