// One entry of a ZIP central directory, as the ZIP parser lists it and the
// archive-member walk reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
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

// How many bytes of an entry's start the parse inflates to spot programs, and
// how many of those heads it keeps for the member walk.
inline constexpr size_t kZipEntryHeadBytes = 8192;
inline constexpr size_t kKeptZipHeads = 1024;

// The first bytes of an entry's content; whole when they are all of a
// deflated entry's content, its stream ending within them.
struct entryHead {
  std::string bytes;
  bool whole = false;
};

struct zipInfo {
  std::vector<zipEntry> entries;  // central-directory order
  // The heads the parse read, by the data offset, compressed size and method
  // of the entries they are read from (nullopt: unreadable), so that the
  // member walk need not inflate them again; the first kKeptZipHeads only.
  std::map<std::tuple<int64_t, int64_t, int64_t>, std::optional<entryHead>> heads;
};

}  // namespace engine
