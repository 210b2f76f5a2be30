// libFuzzer target: any bytes either parse or raise parseError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_error.h"
#include "internal/engine/parse_pdf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    engine::parsePDF(engine::scanCtx{}, bytes);
  } catch (const engine::parseError&) {
  }
  return 0;
}
