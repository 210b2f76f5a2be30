// ZIP archives (and the OOXML documents built on them), read from the central
// directory. Nothing in the archive is trusted: positions are checked, counts
// capped, and damage becomes warnings with whatever entries could be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/facts_value.h"
#include "internal/engine/parse_zip_entry.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct zipParse {
  Fact group;  // the "zip" facts group
  zipInfo info;
};

// The entry reads one parse did, for tests that bound them.
struct zipWork {
  int64_t relationshipReads = 0;  // relationship parts read and scanned
  int64_t headReads = 0;          // entry heads read to spot executables
};

// Raises parseError when there is no end record or the central directory lies
// outside the data, and deadlineExceeded when the analysis is cancelled.
zipParse parseZip(const scanCtx& ctx, std::string_view data, zipWork* work = nullptr);

// Position of the end-of-central-directory record, or -1.
int64_t findEOCD(std::string_view data);
// Position of signature at end-4 or below (at most 4,096 bytes back), or -1.
int64_t findBackwards(std::string_view data, uint32_t signature, int64_t end);
// Bytes before the archive proper (a self-extractor stub whose offsets were
// not adjusted), found from where the directory really starts.
int64_t archivePrefix(std::string_view data, int64_t eocd, int64_t dirOffset, int64_t dirSize);
// Position of an entry's data behind its local header, or -1 with a warning.
int64_t localDataOffset(std::string_view data, int64_t localHeader, std::vector<std::string>& warnings);

struct zip64Values {
  int64_t uncompressed = -1;  // -1: absent
  int64_t compressed = -1;
  int64_t offset = -1;
};
zip64Values parseZip64Extra(std::string_view extra, bool wantUncompressed, bool wantCompressed, bool wantOffset);

}  // namespace engine
