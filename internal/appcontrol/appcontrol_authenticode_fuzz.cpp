// Authenticode hashing of arbitrary bytes: no crash, and bounded work.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/appcontrol/appcontrol_testing.h"
#include "internal/appcontrol/authenticode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  appcontrol::testing::StringReader reader(std::string(reinterpret_cast<const char*>(data), size));
  (void)appcontrol::AuthenticodeHashes(reader, static_cast<int64_t>(size));
  return 0;
}
