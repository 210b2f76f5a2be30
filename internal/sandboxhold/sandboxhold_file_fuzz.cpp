// Loading a hold file of any content, then answering from it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/sandboxhold/manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::memfd_create("sandbox-hold", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // A short write would leave a file that differs from the input, so such a run is skipped.
  if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
    // The manager takes a path, and this one names the memory file only while fd stays open.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    auto m = sandboxhold::Manager::New(path, nullptr);
    m->Configure({.Mode = "block"});
    (void)m->Check("/nonexistent", std::string(64, '0'));
    (void)m->Findings();
    (void)m->Releases();
  }
  ::close(fd);
  return 0;
}
