// The guard protocol's input and output streams: split into values and
// decoded as each side decodes them.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "internal/base/json.h"
#include "internal/onaccess/protocol.h"
#include "internal/onaccess/value_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("guard-stream", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // The write leaves the offset at the end, so without the rewind the reader would find no input.
  if (::write(fd, data, size) == static_cast<ssize_t>(size) && ::lseek(fd, 0, SEEK_SET) == 0) {
    onaccess::ValueReader reader(fd, 1 << 20);
    // Next fails at the end or at a malformed value, which stops the loop; 64 bounds the work, and
    // each value is tried as all three types whatever its shape.
    for (int i = 0; i < 64; ++i) {
      auto text = reader.Next();
      if (!text) break;
      onaccess::GuardStart start;
      onaccess::Settings settings;
      onaccess::GuardMessage message;
      (void)base::json::Unmarshal(*text, start);
      (void)base::json::Unmarshal(*text, settings);
      (void)base::json::Unmarshal(*text, message);
    }
  }
  ::close(fd);
  return 0;
}
