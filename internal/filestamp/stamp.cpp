/*
 * One stat call becomes a stamp that identifies a file's content in an in-memory table. Of fills
 * the fields from the result, and the hash below folds in the same ones that Stamp's equality
 * compares, so equal stamps hash alike. A new field belongs in both.
 */
#include "internal/filestamp/stamp.h"

#include <sys/stat.h>

#include <cerrno>

#include "fmt/core.h"
#include "internal/base/errno_error.h"

namespace filestamp {

base::Result<Stamp> Of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return base::Fail(base::ErrnoError("leer los datos de " + path, errno));
  if (!S_ISREG(info.st_mode)) return base::Fail("no es un archivo regular");
  return Stamp{
      .Path = path,
      .Size = static_cast<int64_t>(info.st_size),
      .Mod = base::Time::Unix(info.st_mtim.tv_sec, info.st_mtim.tv_nsec).Local(),
      .ID = fmt::format("{}:{}", static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)),
      .Change = fmt::format("ctime:{}.{:09d}", static_cast<int64_t>(info.st_ctim.tv_sec),
                            static_cast<int64_t>(info.st_ctim.tv_nsec)),
  };
}

}  // namespace filestamp

size_t std::hash<filestamp::Stamp>::operator()(const filestamp::Stamp& stamp) const noexcept {
  size_t h = std::hash<std::string>()(stamp.Path);
  auto mix = [&h](size_t value) { h ^= value + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<int64_t>()(stamp.Size));
  mix(std::hash<int64_t>()(stamp.Mod.UnixSeconds()));
  mix(std::hash<int32_t>()(stamp.Mod.Nanosecond()));
  mix(std::hash<std::string>()(stamp.ID));
  mix(std::hash<std::string>()(stamp.Change));
  return h;
}
