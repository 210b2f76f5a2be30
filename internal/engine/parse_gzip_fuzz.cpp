// libFuzzer target: any bytes through the gzip parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_error.h"
#include "internal/engine/parse_gzip.h"

// Catches parseError alone, the expected answer to a short input, so that any other exception
// escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::scanCtx ctx;
  try {
    (void)engine::parseGzip(ctx, std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const engine::parseError&) {
  }
  return 0;
}
