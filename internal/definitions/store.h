// The folder of stored definitions packages: Dir/N holds the package of
// sequence N ("envelope.json" and its files for the agent). Nothing stored is
// trusted: every load verifies, re-checks and self-tests the package again.
//
// Writers and readers in other tasks or processes may meet: a package folder
// is written under a temporary name and renamed into place, and a folder
// replaced or pruned is first renamed out of the store, so a reader sees a
// whole package or none; a folder removed while a reader loads it makes that
// load fail. Writers take an exclusive lock on Dir for a whole Save, and a
// Save or a load (Latest) that finds the lock free clears what a crashed
// Save left: temporary folders are removed and a package moved aside whose
// replacement never arrived is put back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/definitions/definitions.h"

namespace definitions {

struct Store {
  std::string Dir;

  // Writes the package as Dir/N, replacing an existing Dir/N, then keeps the
  // two highest sequences. A pruning failure is returned after the save.
  // Waits for another Save of the same folder to end.
  base::Status Save(const Package& package) const;
  // Loads Dir/sequence and verifies it in full.
  base::Result<Package> Open(int64_t sequence, const Checks& checks) const;
  // The newest stored package above checks.Loaded that opens (or none), and
  // the failures met on the way.
  std::pair<std::optional<Package>, std::vector<base::Error>> Latest(const Checks& checks) const;
  // The highest stored sequence, 0 when none.
  int64_t Newest() const;

  // Stored sequences, highest first; an unreadable Dir gives none.
  std::vector<int64_t> sequences() const;
  // Removes every stored package but the two highest.
  base::Status prune() const;
};

// The largest "envelope.json" a package folder may hold.
inline constexpr int64_t kMaxEnvelopeBytes = 1 << 20;

// At most the first count bytes of the file. Only a regular file is read: a
// symbolic link in the last place, a FIFO or a device is refused without
// blocking ("<path> no es un archivo regular" for what is not a file).
base::Result<std::string> readAtMost(const std::string& path, int64_t count);
// The whole file, refused with "<base name> supera el límite" above limit bytes.
base::Result<std::string> readCapped(const std::string& path, int64_t limit);
// Writes bytes to path (created 0600 or truncated) and flushes them to disk.
base::Status writeSynced(const std::string& path, std::string_view bytes);

}  // namespace definitions
