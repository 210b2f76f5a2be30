// The identity of a file for verdict caches: a stamp that changes whenever
// the file may have changed, so a cached verdict is never reused for new
// content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace filestamp {

// Equal stamps mean an unchanged file. Stamps key tables in memory and are
// never written to files.
struct Stamp {
  std::string Path;
  int64_t Size = 0;
  base::Time Mod;      // modification time
  std::string ID;      // "device:inode"
  std::string Change;  // "ctime:<seconds>.<nanoseconds, 9 digits>"
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// The stamp of the regular file at path, following symbolic links; the
// stamp keeps the path as given. Anything else gives "no es un archivo regular".
base::Result<Stamp> Of(const std::string& path);

}  // namespace filestamp

template <>
struct std::hash<filestamp::Stamp> {
  size_t operator()(const filestamp::Stamp& stamp) const noexcept;
};
