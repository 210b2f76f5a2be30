// libFuzzer target: parseELF must return a group or raise parseError on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_elf.h"
#include "internal/engine/parse_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::scanCtx ctx;
  ctx.maxSection = 1 << 20;
  try {
    engine::parseELF(ctx, std::string_view(reinterpret_cast<const char*>(data), size), ctx.maxSection);
  } catch (const engine::parseError&) {
  }
  return 0;
}
