// Fuzz target: any bytes as a quarantine record <id>.json. Inspect must
// refuse them or return a record that encodes again.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/detect/quarantine.h"

namespace {

// A scratch folder for the whole run, removed at exit.
const char* folder() {
  static const char* path = [] {
    static char pattern[] = "/dev/shm/detect-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(pattern, ignored);
    });
    return pattern;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string id = "00112233445566778899aabbccddeeff";
  static const std::string record = std::string(folder()) + "/" + id + ".json";
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::close(fd) != 0) ::abort();
  auto entry = detect::Inspect(id, folder());
  if (entry) (void)base::json::Marshal(*entry);
  return 0;
}
