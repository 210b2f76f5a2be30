// The compiled cache file "compiled.svclam": a DB's Stats as JSON and its 32
// tables as raw little-endian blobs, each at a multiple of 64. A process maps
// the file read-only and scans with views of the mapped tables, without
// parsing or copying them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/db.h"

namespace clamav {

inline constexpr std::string_view kCacheMagic = "SVCLAMv1";
// Changes whenever a record layout changes, so that old files are refused.
inline constexpr uint64_t kCacheStamp = 0x001C001C00500C08;
inline constexpr uint64_t kCacheTables = 32;
inline constexpr std::string_view kCacheName = "compiled.svclam";

// A read-only shared mapping of a whole file, unmapped when it goes away.
struct mappedFile {
  const char* data = nullptr;
  size_t size = 0;

  mappedFile(const char* data, size_t size) : data(data), size(size) {}
  mappedFile(const mappedFile&) = delete;
  mappedFile& operator=(const mappedFile&) = delete;
  ~mappedFile();
  std::string_view bytes() const { return {data, size}; }
};

base::Result<std::shared_ptr<const mappedFile>> mapFile(const std::string& path);

// Maps a cache file and returns a DB whose tables view the mapping; every
// index the tables hold into each other is checked first, so a damaged or
// hostile file is refused rather than read out of range.
base::Result<std::shared_ptr<const DB>> OpenCache(const std::string& path);

// The same over bytes already in memory, which must outlive the DB and be
// aligned to 8 bytes.
base::Result<std::unique_ptr<DB>> readImage(std::string_view image);

}  // namespace clamav
