// The flat records of a compiled database. Records refer to each other by
// index, never by address, so that the tables can be stored as raw bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clamav/offset.h"
#include "internal/clamav/table.h"

namespace clamav {

// Signature names back to back; name i is arena[offsets[i], offsets[i+1]).
struct names {
  table<uint32_t> offsets;
  table<char> arena;

  uint32_t add(std::string_view name);
  std::string_view get(uint32_t i) const;
  uint32_t Len() const { return offsets.empty() ? 0 : static_cast<uint32_t>(offsets.size() - 1); }
};

inline constexpr uint32_t kAnySize = 0xFFFFFFFF;
// An open-ended gap between segments.
inline constexpr uint32_t kUnbounded = 0xFFFFFFFF;

// Digest records of one width: size (u32), name index (u32), digest; sorted by
// size, then digest, after Build.
struct hashTable {
  uint32_t width = 0;
  table<char> data;

  size_t stride() const { return width + 8; }
  size_t Len() const { return width == 0 ? 0 : data.size() / stride(); }
  std::string_view record(size_t i) const { return data.str().substr(i * stride(), stride()); }
  void add(uint32_t size, uint32_t name, std::string_view digest);
  void sort();
  // The name index of the record for (size, digest), falling back to any-size records.
  bool find(uint32_t size, std::string_view digest, uint32_t& name) const;
  bool hasSize(uint32_t size) const;

 private:
  bool findExact(uint32_t size, std::string_view digest, uint32_t& name) const;
};

// Table slots of the three digest kinds.
enum : int { kMD5 = 0, kSHA1 = 1, kSHA256 = 2 };

struct segment {
  uint32_t prog = 0;
  uint32_t progLen = 0;
  uint32_t length = 0;
  uint32_t gapMin = 0;
  uint32_t gapMax = 0;
  uint32_t pattern = 0;
  int32_t anchor = -1;
};

// Pattern flags.
enum : uint8_t {
  kPatternNoCase = 1,
  kPatternSubSig = 2,
};

struct pattern {
  uint32_t seg = 0;
  uint16_t nseg = 0;
  uint8_t target = 0;
  uint8_t flags = 0;
  clamav::offset offset;
  uint32_t owner = 0;
  uint16_t sub = 0;
};

// Conditions of a logical signature on the whole file; a minimum of -1 means not given.
struct targetBlock {
  int64_t target = -1;
  int64_t sizeMin = -1, sizeMax = 0;
  int64_t epMin = -1, epMax = 0;
  int64_t sectionsMin = -1, sectionsMax = 0;
};

struct logical {
  uint32_t name = 0;
  targetBlock block;
  uint32_t first = 0;
  uint16_t subs = 0;
  uint32_t expr = 0;
  uint32_t exprLen = 0;
};

enum : uint8_t { kPCREAnchored = 1 };

struct pcreRecord {
  uint32_t logical = 0;
  uint16_t sub = 0;
  uint8_t flags = 0;
  uint8_t reserved = 0;
  clamav::offset offset;
  uint32_t expr = 0;
  uint32_t exprLen = 0;
  uint32_t src = 0;
  uint32_t srcLen = 0;
};

}  // namespace clamav
