// libFuzzer target: the script analyzer accepts any bytes without failing,
// as a script and as a text file, with and without a known extension.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/parse_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the name and the type, so both language paths are reached.
  const bool textFile = size > 0 && (data[0] & 1);
  const std::string_view path = size > 0 && (data[0] & 2) ? "x.ps1" : "x";
  engine::parseScript(engine::scanCtx{}, bytes, path, textFile);
  return 0;
}
