/*
 * Compile turns the stored containers into a database and writes its cache, which Open then reads
 * without looking at the containers.
 */
#include "internal/clamav/store.h"

#include <sys/stat.h>

#include "internal/clamav/builder.h"
#include "internal/clamav/cache.h"

namespace clamav {

base::Result<std::shared_ptr<const DB>> Store::Compile() const {
  Builder builder = NewBuilder(false);
  bool any = false;
  for (const char* name : {"main", "daily"}) {
    std::string path = Dir + "/" + name + ".cvd";
    struct stat st;
    // A missing container is passed over, so either one is enough, but one that is present and
    // fails to load ends the whole compile.
    if (::stat(path.c_str(), &st) != 0) continue;
    any = true;
    if (auto loaded = builder.LoadFile(path, false); !loaded) return std::unexpected(loaded.error());
  }
  if (!any) return base::Fail("no hay bases de ClamAV descargadas");
  std::shared_ptr<const DB> db = builder.Build();
  if (auto written = db->WriteCache(Dir + "/" + std::string(kCacheName)); !written)
    return std::unexpected(written.error());
  return db;
}

base::Result<std::shared_ptr<const DB>> Store::Open() const { return OpenCache(Dir + "/" + std::string(kCacheName)); }

}  // namespace clamav
