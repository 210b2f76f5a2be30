/*
 * Turns the header of a compound file into its list of directory entries. The header gives the
 * sector size and the first FAT sector numbers, the DIFAT chain adds more of them, and the FAT
 * then links the directory sectors whose entries are read. The FAT positions must therefore be
 * known before the directory chain is followed. Damage on the way adds a warning to the shared
 * result and reading goes on with what was found.
 */
#include "internal/engine/parse_ole_tables.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "internal/engine/parse_error.h"
#include "internal/engine/reader.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// None of the eight bytes is zero, so the view built from the literal keeps its full length.
constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr int64_t kHeaderSize = 512;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kFreeSector = 0xFFFFFFFF;
// 109 entries of 4 bytes from offset 76 end at byte 512, exactly the end of the header.
constexpr int kHeaderDifatEntries = 109;
constexpr int64_t kHeaderDifatOffset = 76;
constexpr uint32_t kMaxDifatSectors = 4096;
constexpr size_t kMaxFatSectors = 65536;
constexpr size_t kMaxDirectoryChain = 65536;
constexpr int64_t kEntrySize = 128;

bool endsChain(uint32_t sector) { return sector == kEndOfChain || sector == kFreeSector; }

// Sector n follows the header, which takes the place of sector -1.
int64_t sectorOffset(uint32_t sector, int64_t sectorSize) { return (int64_t{sector} + 1) * sectorSize; }

// Appends warnings and entries straight to the caller's directory, which has to outlive the
// reader.
class tableReader {
 public:
  tableReader(const scanCtx& ctx, std::string_view bytes, int64_t sectorSize, oleDirectory& out)
      : ctx_(ctx), r_(bytes, false, "ole"), sectorSize_(sectorSize), perSector_(sectorSize / 4), out_(out) {}

  // Positions of the FAT sectors that lie inside the data, in FAT order.
  std::vector<int64_t> fatPositions(uint32_t declared) {
    std::vector<uint32_t> sectors;
    for (int i = 0; i < kHeaderDifatEntries; ++i) {
      uint32_t s = r_.u32(kHeaderDifatOffset + 4 * i);
      if (s != kFreeSector) sectors.push_back(s);
    }
    followDifat(sectors);
    // A declared count of 0 accepts every number found. Otherwise the count can only lower the
    // total: 70000 declared with 1 found gives 1.
    size_t used = declared == 0 ? sectors.size() : std::min<size_t>(declared, sectors.size());
    used = std::min(used, kMaxFatSectors);
    std::vector<int64_t> positions;
    for (size_t i = 0; i < used; ++i) {
      int64_t at = sectorOffset(sectors[i], sectorSize_);
      if (!inside(at)) {
        out_.warnings.emplace_back("Sector FAT fuera de rango.");
        continue;
      }
      positions.push_back(at);
    }
    return positions;
  }

  // The directory sectors in chain order; the sector that leaves the FAT stays in.
  std::vector<uint32_t> directoryChain(uint32_t first, const std::vector<int64_t>& fat) {
    const int64_t entries = perSector_ * static_cast<int64_t>(fat.size());
    std::vector<uint32_t> chain;
    std::unordered_set<uint32_t> seen;
    for (uint32_t d = first;;) {
      ctx_.check();
      if (endsChain(d)) break;
      // Tested before the push, so a looping chain keeps each of its sectors once.
      if (seen.contains(d) || chain.size() > kMaxDirectoryChain) {
        out_.warnings.emplace_back("Bucle o cadena OLE demasiado larga.");
        break;
      }
      chain.push_back(d);
      seen.insert(d);
      // Has to come before the lookup below, which would index past the end of fat. With an empty
      // FAT the first sector is still returned.
      if (int64_t{d} >= entries) {
        out_.warnings.emplace_back("Cadena OLE apunta fuera de la FAT.");
        break;
      }
      // With 512-byte sectors, sector 200 has its link in FAT sector 200 / 128 = 1, at byte 4 * 72
      // = 288.
      d = r_.u32(fat[d / perSector_] + 4 * (d % perSector_));
    }
    return chain;
  }

  void readEntries(const std::vector<uint32_t>& chain) {
    for (uint32_t sector : chain) {
      int64_t at = sectorOffset(sector, sectorSize_);
      if (!inside(at)) continue;
      // Unused slots are kept, because sibling and child links are positions in this list. A
      // 512-byte sector gives 4 entries, a 4096-byte one 32.
      for (int64_t e = at; e < at + sectorSize_; e += kEntrySize) out_.entries.push_back(readEntry(e));
    }
  }

 private:
  bool inside(int64_t at) const { return r_.fits(at, sectorSize_); }

  void followDifat(std::vector<uint32_t>& sectors) {
    // The header's count bounds the walk: with a count of 0 no DIFAT sector is read, whatever
    // offset 68 holds.
    const uint32_t limit = std::min(r_.u32(72), kMaxDifatSectors);
    std::unordered_set<uint32_t> seen;
    uint32_t s = r_.u32(68);
    for (uint32_t i = 0; i < limit; ++i) {
      ctx_.check();
      if (endsChain(s)) return;
      if (!seen.insert(s).second) {
        out_.warnings.emplace_back("Bucle en la cadena DIFAT.");
        return;
      }
      int64_t at = sectorOffset(s, sectorSize_);
      if (!inside(at)) {
        out_.warnings.emplace_back("Sector DIFAT fuera de rango.");
        return;
      }
      // The last word is the link to the next DIFAT sector, so 512 bytes hold 127 FAT sector
      // numbers and the link at byte 508.
      for (int64_t k = 0; k < perSector_ - 1; ++k) {
        uint32_t fat = r_.u32(at + 4 * k);
        if (fat != kFreeSector && sectors.size() < kMaxFatSectors) sectors.push_back(fat);
      }
      s = r_.u32(at + 4 * (perSector_ - 1));
    }
  }

  oleEntry readEntry(int64_t at) const {
    oleEntry e;
    uint16_t nameLength = r_.u16(at + 64);
    // The length counts bytes and includes the two-byte terminator: "A" is stored with length 4
    // and 2 bytes are decoded. A length outside the range leaves the name empty but keeps the
    // entry.
    if (nameLength >= 2 && nameLength <= 64) e.name = decodeUTF16(r_.slice(at, nameLength - 2), false);
    e.typ = r_.u8(at + 66);
    e.left = r_.u32(at + 68);
    e.right = r_.u32(at + 72);
    e.child = r_.u32(at + 76);
    e.size = r_.u64(at + 120);
    return e;
  }

  const scanCtx& ctx_;
  reader r_;
  int64_t sectorSize_;
  int64_t perSector_;  // 32-bit entries in one FAT or DIFAT sector
  oleDirectory& out_;
};

}  // namespace

oleDirectory readOleDirectory(const scanCtx& ctx, std::string_view bytes) {
  // The length test also guarantees that the fixed header offsets read below exist.
  if (static_cast<int64_t>(bytes.size()) < kHeaderSize || !bytes.starts_with(kSignature))
    throw parseError("Firma OLE/CFB ausente.");
  reader r(bytes, false, "ole");
  uint16_t shift = r.u16(30);
  if (shift != 9 && shift != 12) throw parseError("Sector shift OLE no soportado.");

  oleDirectory dir;
  dir.sectorSize = int64_t{1} << shift;
  // The exponent can be any 16-bit value. ldexp turns a huge one into infinity, where an integer
  // shift would be undefined; the usual 6 gives 64.
  dir.miniSectorSize = std::ldexp(1.0, r.u16(32));
  dir.miniStreamCutoff = r.u32(56);
  dir.sectorCount = r.size() / dir.sectorSize;
  uint32_t declaredFat = r.u32(44);
  if (declaredFat > kMaxFatSectors) dir.warnings.emplace_back("Número de sectores FAT irreal.");

  tableReader tables(ctx, bytes, dir.sectorSize, dir);
  std::vector<int64_t> fat = tables.fatPositions(declaredFat);
  dir.fatEntries = dir.sectorSize / 4 * static_cast<int64_t>(fat.size());
  if (fat.empty()) dir.warnings.emplace_back("Tabla FAT vacía.");
  tables.readEntries(tables.directoryChain(r.u32(48), fat));
  if (dir.entries.empty()) dir.warnings.emplace_back("Directorio OLE vacío.");
  return dir;
}

}  // namespace engine
