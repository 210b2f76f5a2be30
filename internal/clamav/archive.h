// The body of a container: a tar archive read as a stream, straight from
// memory or through a gzip decompressor, never unpacked whole.
#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"
#include "internal/clamav/container.h"

namespace clamav {

// A stream of bytes; read fills up to n bytes and returns 0 only at the end.
class byteStream {
 public:
  virtual ~byteStream() = default;
  virtual base::Result<size_t> read(char* out, size_t n) = 0;
};

std::unique_ptr<byteStream> plainSource(std::string_view bytes);
// Decompresses gzip members back to back, through a 1 MiB buffer.
std::unique_ptr<byteStream> gzipSource(std::string_view bytes);

// Calls handle for each regular file of the tar archive in source; a handler
// error becomes "name: error".
base::Status walkTar(byteStream& source, const memberHandler& handle);

}  // namespace clamav
