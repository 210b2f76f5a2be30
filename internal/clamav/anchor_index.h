// The anchor index: sorted anchor entries (key << 32 | segment), presence
// bitmaps, the bucket index of the 4-byte tables and their extension words.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "internal/clamav/db.h"

namespace clamav {

// The 4-byte key of the window at p: its bytes big-endian, first byte on top.
inline uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// Folds the ASCII capitals of all four bytes of a key at once.
inline uint32_t fold4(uint32_t x) {
  uint32_t low7 = x & 0x7F7F7F7F;
  uint32_t geA = low7 + 0x01010101u * (0x80 - 'A');
  uint32_t gtZ = low7 + 0x01010101u * (0x80 - 'Z' - 1);
  uint32_t upper = geA & ~gtZ & ~x & 0x80808080u;
  return x | upper >> 2;
}
inline uint32_t fingerprint4(uint32_t key) { return key * 0x9E3779B1u; }
inline uint64_t anchorEntry(uint32_t key, uint32_t segment) { return static_cast<uint64_t>(key) << 32 | segment; }
inline uint32_t entryKey(uint64_t entry) { return static_cast<uint32_t>(entry >> 32); }
inline uint32_t entrySegment(uint64_t entry) { return static_cast<uint32_t>(entry); }

inline bool bit4(std::span<const uint64_t> bits, uint32_t key) {
  uint32_t h = fingerprint4(key);
  return bits[h >> 14] >> ((h >> 8) & 63) & 1;
}
inline bool bit2(std::span<const uint64_t> bits, uint32_t key) { return bits[key >> 6] >> (key & 63) & 1; }

void sortAnchors(std::span<uint64_t> entries);
// Moves entries of keys with more than 16 users to rarer windows of their
// segments; twins (one program under one key) count once and move together.
void spread(DB& db, std::span<uint64_t> entries, bool caseInsensitive);
std::vector<uint32_t> indexFor(std::span<const uint64_t> entries);
// Up to four literal bytes after the segment's anchor: (bytes << 32 | count).
uint64_t extension(const DB& db, const segment& s, bool caseInsensitive);
std::vector<uint64_t> extensions(const DB& db, std::span<const uint64_t> entries, bool caseInsensitive);
std::vector<uint64_t> bitsFor(std::span<const uint64_t> entries, bool fourByte);

// Where each 2-byte key's entries begin in a sorted 2-byte table: 65,537
// positions, key k's entries lying in [at[k], at[k + 1]).
std::vector<uint32_t> runStarts2(std::span<const uint64_t> entries);
// Positions [first, end) of the entries of a 4-byte table with this key.
std::pair<size_t, size_t> lookup4(std::span<const uint64_t> entries, std::span<const uint32_t> index, uint32_t key);

}  // namespace clamav
