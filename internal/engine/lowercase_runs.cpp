#include "internal/engine/lowercase_runs.h"

namespace engine {
namespace {

bool lower(char c) { return static_cast<unsigned char>(c - 'a') < 26; }

}  // namespace

bool hasLowercaseRuns(std::string_view text, size_t length, size_t count) {
  if (count == 0) return true;
  size_t found = 0;
  // Probes length apart: every run of length letters holds one of them. A run
  // found through a probe ends at a non-letter, so the next run starts after
  // it and the next probe goes length past that end.
  for (size_t probe = length - 1; probe < text.size();) {
    if (!lower(text[probe])) {
      probe += length;
      continue;
    }
    size_t start = probe, end = probe + 1;
    while (start > 0 && lower(text[start - 1])) --start;
    while (end < text.size() && lower(text[end])) ++end;
    if (end - start >= length && ++found == count) return true;
    probe = end + length;
  }
  return false;
}

}  // namespace engine
