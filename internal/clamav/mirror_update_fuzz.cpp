// Fuzz target: any bytes as a mirror download, stored in a file as the store
// keeps it. checkDownload must refuse them or return a verified header,
// without reading out of range.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/files.h"
#include "internal/clamav/mirror_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("descarga", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) std::abort();
  if (!base::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size), "descarga")) std::abort();
  auto header = clamav::checkDownload(fd, int64_t{1} << 20);
  if (header && !header->Verified) std::abort();
  return 0;
}
