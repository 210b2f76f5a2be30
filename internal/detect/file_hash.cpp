/*
 * Streams a file through SHA-256: the path form opens it and hands the descriptor to the open-file
 * form, which reads from the current offset to the end.
 */
#include "internal/detect/file_hash.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"

namespace detect {

base::Result<std::string> hashFile(const std::string& path) {
  auto fd = base::OpenNoFollow(path);
  if (!fd) return base::Fail(fd.error());
  return hashOpenFile(fd->get(), path);
}

base::Result<std::string> hashOpenFile(int fd, const std::string& path) {
  base::Hasher hasher(base::HashKind::SHA256);
  std::vector<char> buffer(128 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) return hasher.HexDigest();
    if (n < 0) {
      // A signal interrupted the read before it returned any bytes, so trying again skips nothing.
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("leer " + path, errno));
    }
    hasher.Update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

}  // namespace detect
