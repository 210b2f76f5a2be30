// Clearing the temporary files that writers killed mid-write left behind.
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Removes from the open folder every entry whose name isTemporary accepts and
// that is a regular file owned by this process's effective user: what a
// write that died (a kill, a crash) left. Each entry is examined and removed
// relative to folder, never through a link; a link, folder, FIFO or someone
// else's file of such a name is left alone, and what cannot be removed now
// is left for the next call. Call only while no writer of such names works in
// the folder. Errors are not reported. The folder descriptor stays the
// caller's.
void RemoveLeftoverTemporaries(int folder, const std::function<bool(std::string_view)>& isTemporary);

}  // namespace base
