// Listing a folder that is already open.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace base {

// What ListFolderNames read from a folder.
struct FolderNames {
  std::vector<std::string> names;  // every entry but "." and "..", in byte order
  Status status;                   // the first failure; names then holds what was read before it
};

// The entry names of the folder open as folder. The listing reads through a
// descriptor of its own, opened afresh on the folder, so the caller's
// descriptor keeps its offset, stays open and is still the caller's to close;
// the folder must be searchable for that. Nothing is followed or opened
// beyond the folder itself. Thread-safe: nothing is shared between calls.
FolderNames ListFolderNames(int folder);

}  // namespace base
