// Fuzz target: any bytes as the current hosts file. RenderHosts must refuse
// the text or return it with the block at the end, never more than the text
// plus the block.
#include <cstdint>
#include <string>

#include "internal/enforce/hosts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string current(reinterpret_cast<const char*>(data), size);
  auto with = enforce::RenderHosts(current, {"example.com", "www.example.org"});
  auto without = enforce::RenderHosts(current, {});
  if (with.has_value() != without.has_value()) __builtin_trap();
  if (with && !with->ends_with("# END Sentrovane managed block\n")) __builtin_trap();
  if (without && without->size() > current.size()) __builtin_trap();
  return 0;
}
