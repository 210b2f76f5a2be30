// The allocation tables and the directory of a compound file (MS-CFB): the
// header, the DIFAT chain, the FAT and the directory chain, each followed at
// most once per sector and within fixed caps.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/scan_context.h"

namespace engine {

// Link value of a directory entry with no sibling or child.
inline constexpr uint32_t kOleNoStream = 0xFFFFFFFF;

// One directory entry as read, in directory order.
struct oleEntry {
  std::string name;
  int64_t typ = 0;  // 1 storage, 2 stream, 5 root storage
  int64_t size = 0;
  uint32_t left = kOleNoStream;
  uint32_t right = kOleNoStream;
  uint32_t child = kOleNoStream;
};

struct oleDirectory {
  int64_t sectorSize = 0;
  double miniSectorSize = 0;
  int64_t miniStreamCutoff = 0;
  int64_t sectorCount = 0;  // whole sectors in the data, the header's included
  int64_t fatEntries = 0;
  std::vector<oleEntry> entries;
  std::vector<std::string> warnings;
};

// Raises parseError for a missing signature or an unsupported sector shift,
// and deadlineExceeded when cancelled; structural damage becomes a warning.
oleDirectory readOleDirectory(const scanCtx& ctx, std::string_view bytes);

}  // namespace engine
