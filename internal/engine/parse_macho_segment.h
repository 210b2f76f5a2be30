// One LC_SEGMENT or LC_SEGMENT_64 command with its sections.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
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

// The section lists built from the images of one universal file, by the
// bytes of their tables. Images that overlap read the same tables: a table
// read again in the same layout gives the same sections, and so the same
// list whenever their entropies, which depend on where each image starts
// and ends, come out the same; the list is then shared, not built again.
// The records built for one file are bounded: no file without overlapping
// images holds more, and overlapping images whose lists differ get no more.
// Lives for one parse of one universal file, on its thread.
class sectionTables {
 public:
  // More section entries than 32 MiB of the smallest layout holds.
  static constexpr size_t kMaxRecords = size_t{1} << 19;

  struct table {
    std::vector<double> entropies;  // of each section, in order
    Fact sections;                  // the shared list
  };

  explicit sectionTables(size_t maxRecords = kMaxRecords) : recordsLeft_(maxRecords) {}

  // The table of the segment command at cmd, or nullptr; cmd points into
  // the bytes of the file being parsed, which outlive this.
  const table* find(const char* cmd, bool is64, bool bigEndian) const;
  void keep(const char* cmd, bool is64, bool bigEndian, table t);
  // How many of n new records may be built; fewer once the bound is reached.
  size_t take(size_t n);
  // Whether some records were left out for the bound.
  bool cut() const { return cut_; }

 private:
  std::map<std::tuple<const char*, bool, bool>, table> tables_;
  size_t recordsLeft_;
  bool cut_ = false;
};

// Reads the segment command at cmd of the image; a section table that passes
// the end of the command adds a warning and ends the section list. measured
// holds the entropies of the image's sections read so far. tables, when
// given, holds the lists of the other images of the same file and bounds
// the records built: a list cut short by that bound is not shared.
machoSegment readMachOSegment(const scanCtx& ctx, const reader& image, int64_t cmd, int64_t cmdsize, bool is64,
                              int64_t maxSection, rangeEntropies& measured, std::vector<std::string>& warnings,
                              sectionTables* tables = nullptr);

}  // namespace engine
