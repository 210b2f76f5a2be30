// libFuzzer target: any bytes either parse or raise parseError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_macho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    // A small section limit keeps each run fast without skipping any path.
    engine::parseMachO(engine::scanCtx{}, bytes, 4096);
  } catch (const engine::parseError&) {
  }
  return 0;
}
