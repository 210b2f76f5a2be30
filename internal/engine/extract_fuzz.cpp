// libFuzzer target: the facts document and the text scanners must accept any
// bytes without undefined behaviour or unbounded work.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/engine/block_counts.h"
#include "internal/engine/extract.h"
#include "internal/engine/families.h"
#include "internal/engine/network.h"
#include "internal/engine/redact.h"
#include "internal/engine/strings_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  engine::scanCtx ctx;
  // The byte counts of the input as an analysis keeps them, in uneven pieces.
  engine::blockCounts counts;
  counts.append(bytes.substr(0, size / 3));
  counts.append(bytes.substr(size / 3));
  counts.bind(bytes);
  ctx.counts = &counts;
  ctx.maxSection = 1 << 20;
  ctx.maxString = 1 << 20;
  engine::extractFacts(ctx, bytes, static_cast<int64_t>(size), "", "fuzz/input.bin");
  engine::extractNetwork(bytes, 200);
  engine::findSystemdUnits(bytes, 16);
  engine::redactText(bytes, 160);
  engine::urlHostname(bytes);
  engine::utf16Len(bytes);
  return 0;
}
