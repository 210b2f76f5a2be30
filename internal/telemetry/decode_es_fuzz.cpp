// eslogger output on arbitrary bytes: the line splitter, the decoder and the
// behaviour rules must neither crash nor break their bounds, and a line the
// direct scanner reads must read the same through the general JSON decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/telemetry/behavior.h"
#include "internal/base/json.h"
#include "internal/telemetry/decode_es.h"
#include "internal/telemetry/es_scan.h"
#include "internal/telemetry/lines.h"
#include "internal/telemetry/rewrites.h"

namespace {

void checkScanner(std::string_view line) {
  telemetry::esMessage scanned;
  if (!telemetry::scanES(line, scanned)) return;
  telemetry::esMessage general;
  if (!base::json::Unmarshal(line, general) || !(scanned == general)) std::abort();
}

void checkLine(std::string_view line, telemetry::Rewrites& rewrites) {
  if (line.size() > telemetry::kMaxLine) std::abort();
  checkScanner(line);
  auto event = telemetry::decodeES(line);
  if (!event) return;
  switch (event->kind) {
    case telemetry::esEvent::Kind::kProcess:
      if (event->process.Command.size() > telemetry::kMaxCommandBytes) std::abort();
      if (event->process.StartedAt.OffsetSeconds() != 0) std::abort();
      telemetry::Evaluate({event->process});
      break;
    case telemetry::esEvent::Kind::kFile:
      if (event->file.Op != "rename" && event->file.Op != "delete" && event->file.Op != "create") std::abort();
      if (event->file.At.OffsetSeconds() != 0) std::abort();
      rewrites.Observe(event->file);
      break;
    case telemetry::esEvent::Kind::kExit:
      rewrites.Forget(event->pid);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  telemetry::Rewrites rewrites(std::chrono::seconds(10), 2, 2);
  checkLine(text, rewrites);
  telemetry::lineSplitter lines([&](std::string_view line) { checkLine(line, rewrites); }, [] {});
  lines.Feed(text);
  lines.Finish();
  return 0;
}
