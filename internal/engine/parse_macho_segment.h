// One LC_SEGMENT or LC_SEGMENT_64 command with its sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/byte_stats.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/reader.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct machoSegment {
  std::string name;
  Fact fact;                // element of `macho.segments`
  double maxEntropy = 0;    // largest entropy among its sections
  bool rwx = false;         // initial protection both writable and executable
};

// Reads the segment command at cmd of the image; a section table that passes
// the end of the command adds a warning and ends the section list. measured
// holds the entropies of the image's sections read so far.
machoSegment readMachOSegment(const scanCtx& ctx, const reader& image, int64_t cmd, int64_t cmdsize, bool is64,
                              int64_t maxSection, rangeEntropies& measured, std::vector<std::string>& warnings);

}  // namespace engine
