// libFuzzer target: any bytes through the tar parser, which never fails.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_tar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  engine::scanCtx ctx;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  engine::tarParse tar = engine::parseTar(ctx, bytes);
  // Every listed entry must lie inside the archive.
  for (const engine::tarEntry& e : tar.info.entries)
    if (e.data < 0 || e.size < 0 || e.data + e.size > static_cast<int64_t>(size)) __builtin_trap();
  return 0;
}
