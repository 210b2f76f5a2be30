// One entry of a ZIP central directory, as the ZIP parser lists it and the
// archive-member walk reads it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct zipEntry {
  std::string name;
  int64_t method = 0;  // 0 stored, 8 deflated; others are listed but never read
  int64_t flags = 0;
  int64_t compressedSize = 0;
  int64_t uncompressedSize = 0;
  int64_t dataOffset = -1;  // first data byte in the archive bytes; -1 when the local header is unusable
  bool encrypted = false;
  bool directory = false;
  bool relationship = false;  // an OOXML ".rels" part
  bool macro = false;
};

struct zipInfo {
  std::vector<zipEntry> entries;  // central-directory order
};

}  // namespace engine
