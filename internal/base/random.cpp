/*
 * Draws random bytes from the kernel, as a nonzero seed or as hex text.
 */
#include "internal/base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "internal/base/encoding.h"
#include "internal/base/errno_error.h"

namespace base {

uint64_t RandomSeed() {
  uint64_t seed = 0;
  // Zero doubles as the retry mark, so a failed, short or truly zero draw is repeated.
  while (seed == 0)
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = 0;
  return seed;
}

Result<std::string> RandomHex(size_t bytes, std::string_view what) {
  std::string raw(bytes, '\0');
  size_t filled = 0;
  while (filled < raw.size()) {
    const ssize_t n = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    // A signal may interrupt the call before any bytes arrive; a short read just advances filled.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError(what, errno));
    filled += static_cast<size_t>(n);
  }
  return HexEncode(raw);
}

}  // namespace base
