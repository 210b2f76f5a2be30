/*
 * Copies a stream in chunks while masking each byte, with the source and target passed in as
 * functions, so callers can wrap them, for instance to hash the bytes on the way. The descriptor
 * versions borrow the descriptor and never close it.
 */
#include "internal/detect/masked_copy.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"

namespace detect {

base::Status masked(const byteWriter& out, const byteReader& in) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = in(buffer.data(), buffer.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return {};
    for (size_t i = 0; i < *n; ++i) {
      // Applying the mask twice restores the byte: 0x41 becomes 0xE4, then 0x41 again.
      buffer[i] = static_cast<char>(static_cast<unsigned char>(buffer[i]) ^ kQuarantineMask);
    }
    if (auto written = out(std::string_view(buffer.data(), *n)); !written) return written;
  }
}

byteReader fdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](char* buffer, size_t size) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(base::ErrnoError("leer " + path, errno));
    }
  };
}

byteWriter fdWriter(int fd, std::string path) {
  return [fd, path = std::move(path)](std::string_view bytes) { return base::WriteAll(fd, bytes, "escribir " + path); };
}

}  // namespace detect
