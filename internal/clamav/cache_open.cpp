// Opening the cache: one read-only mapping, a few checks and views over the
// mapped blobs; no table is parsed or copied.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/cache.h"
#include "internal/clamav/cache_layout.h"

namespace clamav {

namespace {

// 4 GiB; a file of exactly this size still passes the size check.
constexpr uint64_t kMaxCacheSize = uint64_t{4} << 30;

uint64_t u64At(std::string_view image, size_t at) {
  uint64_t v;
  std::memcpy(&v, image.data() + at, 8);
  return v;
}

// The blob of directory entry i, or none when the entry or the blob leaves the file.
bool blobAt(std::string_view image, size_t entry, std::string_view& blob) {
  // The directory follows the 24 header bytes, 16 bytes an entry: entry 1 starts at 40, with its
  // offset at 40 and its length at 48.
  size_t at = 24 + 16 * entry;
  if (image.size() < at + 16) return false;
  uint64_t offset = u64At(image, at), length = u64At(image, at + 8);
  // Tables are used in place, hence the multiple of 8. In an image of 1000 bytes, a blob at 960
  // may be at most 40 long; testing the offset first keeps the subtraction from wrapping.
  if (offset % 8 != 0 || offset > image.size() || length > image.size() - offset) return false;
  blob = image.substr(offset, length);
  return true;
}

}  // namespace

mappedFile::~mappedFile() {
  if (data) ::munmap(const_cast<char*>(data), size);
}

base::Result<std::shared_ptr<const mappedFile>> mapFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(base::ErrnoError("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  // Zero and negative sizes go first: mmap refuses a length of 0, and a negative size would turn
  // huge in the cast.
  if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxCacheSize)
    return base::Fail("caché de ClamAV de tamaño no válido");
  size_t size = static_cast<size_t>(st.st_size);
  // The mapping stays valid after fd closes on return.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return base::Fail(base::ErrnoError("mmap " + path, errno));
  return std::make_shared<const mappedFile>(static_cast<const char*>(data), size);
}

base::Result<std::unique_ptr<DB>> readImage(std::string_view image) {
  // The 24-byte minimum also covers the stamp and table count read below.
  if (image.size() < 24 || image.substr(0, 8) != kCacheMagic) return base::Fail("caché de ClamAV no válida");
  if (u64At(image, 8) != kCacheStamp) return base::Fail("caché de ClamAV de otra versión");
  std::unique_ptr<DB> db = newDB();
  if (u64At(image, 16) != kCacheTables) return base::Fail("caché de ClamAV de otra versión");

  std::string_view stats;
  if (image.size() < 40 || !blobAt(image, 0, stats)) return base::Fail("caché de ClamAV truncada");
  if (auto decoded = base::json::Unmarshal(stats, db->Stats); !decoded)
    return base::Fail(base::Error::Wrap("caché de ClamAV", decoded.error()));

  // Entry 0 was the Stats, so the tables start at 1. The visitor cannot stop the walk; once a blob
  // fails, whole turns the remaining calls into no-ops.
  size_t entry = 1;
  bool whole = true;
  tables(*db, [&](auto& t) {
    std::string_view blob;
    if (!whole || !blobAt(image, entry++, blob)) {
      whole = false;
      return;
    }
    t.view(blob);
  });
  if (!whole) return base::Fail("caché de ClamAV truncada");
  // This needs all the views in place, since it compares tables with each other.
  if (!coherent(*db)) return base::Fail("caché de ClamAV incoherente");
  return db;
}

// The DB's views point into the mapping, so the DB takes a share of it and the bytes stay mapped
// as long as the DB lives. On failure the local mapping is released on return.
base::Result<std::shared_ptr<const DB>> OpenCache(const std::string& path) {
  auto mapping = mapFile(path);
  if (!mapping) return std::unexpected(mapping.error());
  auto db = readImage((*mapping)->bytes());
  if (!db) return std::unexpected(db.error());  // the mapping goes with its last holder
  (*db)->mapping = std::move(*mapping);
  return std::shared_ptr<const DB>(std::move(*db));
}

}  // namespace clamav
