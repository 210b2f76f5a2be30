// Test helper: compound files of any directory shape, for the structures no
// tool writes (loops, degenerate trees, deep nesting). Streams get sizes but
// no content, which the parser never reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_ole_tables.h"

namespace engine::testing {

// Field order matters, since the tests fill it by position. The defaults describe an unlinked,
// empty stream.
struct dirEntry {
  std::u16string name;
  uint8_t typ = 2;
  uint32_t left = kOleNoStream;
  uint32_t right = kOleNoStream;
  uint32_t child = kOleNoStream;
  uint64_t size = 0;
};

inline constexpr uint32_t kFatSectorMark = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChainMark = 0xFFFFFFFE;

// The header, then the FAT sectors (0 to F-1), then the directory chain.
inline std::string oleImage(const std::vector<dirEntry>& entries, int shift = 9) {
  const size_t sector = size_t{1} << shift;
  const size_t perFat = sector / 4;
  // Rounds up to whole sectors: 3 entries at 512 bytes take 384 bytes and so 1 sector.
  const size_t dirSectors = (entries.size() * 128 + sector - 1) / sector;
  // The FAT has to describe its own sectors too. With 128 directory sectors of 512 bytes, one FAT
  // sector offers 128 links for 129 sectors, so the loop goes to 2.
  size_t fatSectors = 1;
  while (fatSectors * perFat < fatSectors + dirSectors) ++fatSectors;
  // The image has no DIFAT sectors, so the 109 header slots are the limit.
  if (fatSectors > 109) throw std::runtime_error("oleImage: too many FAT sectors");

  std::string out(sector * (1 + fatSectors + dirSectors), '\0');
  out.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  putU16(out, 24, 0x3E);
  putU16(out, 26, shift == 12 ? 4 : 3);
  putU16(out, 28, 0xFFFE);
  putU16(out, 30, static_cast<uint16_t>(shift));
  putU16(out, 32, 6);
  putU32(out, 44, static_cast<uint32_t>(fatSectors));
  // The directory follows the FAT sectors 0 to F-1, so its first sector number equals their count.
  putU32(out, 48, static_cast<uint32_t>(fatSectors));
  putU32(out, 56, 4096);
  putU32(out, 60, kEndOfChainMark);
  putU32(out, 68, kEndOfChainMark);
  for (size_t i = 0; i < 109; ++i) putU32(out, 76 + 4 * i, i < fatSectors ? static_cast<uint32_t>(i) : 0xFFFFFFFF);

  std::vector<uint32_t> fat(fatSectors * perFat, 0xFFFFFFFF);
  for (size_t i = 0; i < fatSectors; ++i) fat[i] = kFatSectorMark;
  for (size_t i = 0; i < dirSectors; ++i)
    fat[fatSectors + i] = i + 1 < dirSectors ? static_cast<uint32_t>(fatSectors + i + 1) : kEndOfChainMark;
  // The FAT sectors lie side by side right after the header, so they can be written as one run.
  for (size_t i = 0; i < fat.size(); ++i) putU32(out, sector + 4 * i, fat[i]);

  const size_t dirStart = sector * (1 + fatSectors);
  for (size_t i = 0; i < dirSectors * sector / 128; ++i) {
    const size_t at = dirStart + 128 * i;
    // Slots past the list get type 0 and no links, filling up the last sector.
    dirEntry e = i < entries.size() ? entries[i] : dirEntry{u"", 0};
    // 31 units leave room for the terminator in the 64-byte name field.
    for (size_t c = 0; c < e.name.size() && c < 31; ++c) putU16(out, at + 2 * c, e.name[c]);
    putU16(out, at + 64, static_cast<uint16_t>(e.name.empty() ? 0 : 2 * e.name.size() + 2));
    out[at + 66] = static_cast<char>(e.typ);
    putU32(out, at + 68, e.left);
    putU32(out, at + 72, e.right);
    putU32(out, at + 76, e.child);
    // The start sector is an end mark, as no stream has content.
    putU32(out, at + 116, kEndOfChainMark);
    putU32(out, at + 120, static_cast<uint32_t>(e.size));
    putU32(out, at + 124, static_cast<uint32_t>(e.size >> 32));
  }
  return out;
}

}  // namespace engine::testing
