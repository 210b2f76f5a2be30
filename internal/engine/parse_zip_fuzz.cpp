// libFuzzer target: any bytes through the ZIP parser and the entry readers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_inflate_entry.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  engine::scanCtx ctx;
  // Malformed input is expected to raise parseError, so that is swallowed; any other exception
  // escapes and libFuzzer reports it.
  try {
    engine::zipParse zip = engine::parseZip(ctx, bytes);
    // The readers run on entries the parser accepted from arbitrary bytes, so they meet offsets
    // and sizes no real archiver would write.
    for (const engine::zipEntry& e : zip.info.entries) {
      (void)engine::readEntryHead(ctx, bytes, e, 8192);
      (void)engine::readEntryBuffer(ctx, bytes, e, 1 << 20);
    }
  } catch (const engine::parseError&) {
  }
  return 0;
}
