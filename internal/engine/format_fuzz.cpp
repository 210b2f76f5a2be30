// Fuzz target: format detection and the text statistics on any bytes.
#include <cstdint>
#include <string_view>

#include "internal/engine/format.h"
#include "internal/engine/path_facts.h"
#include "internal/engine/text.h"
#include "internal/engine/truncate_units.h"

// Checks no results: a run fails only on a crash or a sanitizer report. The fixed name exercises
// the script extension, the second call takes the name from the input too, and substr from 0
// clamps on short or empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  engine::detectFormat(bytes, "x.ps1");
  engine::detectFormat(bytes, bytes.substr(0, 64));
  engine::pathSignals(bytes.substr(0, 300), "pe");
  engine::SystemFile(bytes.substr(0, 300));
  engine::jsNumber(bytes.substr(0, 64));
  engine::asciiRatio(engine::decodeText(bytes).text);
  engine::truncateUnits(bytes, size / 2);
  return 0;
}
