// What the ELF parser has read of the program and section header tables,
// shared by the steps that follow them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/reader.h"

namespace engine {

inline constexpr int64_t kPTLoad = 1;
inline constexpr int64_t kPTDynamic = 2;
inline constexpr int64_t kSHTDynamic = 6;

struct elfSegment {
  int64_t typ = 0;
  int64_t flags = 0;
  int64_t offset = 0;
  int64_t vaddr = 0;
  int64_t filesz = 0;
  int64_t memsz = 0;
  int64_t align = 0;  // only reported
};

struct elfSection {
  int64_t nameOffset = 0;
  int64_t typ = 0;
  uint64_t flags = 0;  // as stored: the flag bits are tested on every bit, not on the capped value
  int64_t address = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string name;
  double entropy = 0;
};

struct elfDynamicInfo {
  bool found = false;  // a PT_DYNAMIC header or SHT_DYNAMIC section exists, readable or not
  std::vector<std::string> needed;
};

// The dynamic table and the names of the needed libraries it lists.
elfDynamicInfo elfReadDynamic(const reader& r, bool is64, const std::vector<elfSegment>& segments,
                              const std::vector<elfSection>& sections);

}  // namespace engine
