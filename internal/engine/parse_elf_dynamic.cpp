// The ELF steps that follow pointers into the body: needed libraries and the GNU build id.
#include <algorithm>
#include <unordered_set>

#include "internal/base/encoding.h"
#include "internal/engine/parse_elf.h"
#include "internal/engine/parse_elf_image.h"

namespace engine {
namespace {

constexpr int64_t kDTNull = 0;
constexpr int64_t kDTNeeded = 1;
constexpr int64_t kDTStrtab = 5;
constexpr int64_t kDTStrsz = 10;
constexpr size_t kMaxNeeded = 256;
constexpr int64_t kMaxNeededNameBytes = 512;
constexpr int64_t kNoteHeaderSize = 12;
constexpr int64_t kNTGNUBuildID = 3;

// Rounds up to a multiple of 4: 4 stays 4 and 5 becomes 8. Note names and descriptors are padded
// this way, while namesz and descsz hold the unpadded lengths.
int64_t alignTo4(int64_t v) { return (v + 3) & ~int64_t{3}; }

// File position of a virtual address through the first load segment whose file image holds it, or -1.
int64_t loadedAddressToOffset(const std::vector<elfSegment>& segments, int64_t address) {
  // The bound is filesz, not memsz: an address in the zero-filled tail of a segment has no bytes
  // in the file to point at.
  for (const auto& s : segments)
    if (s.typ == kPTLoad && s.vaddr <= address && address < s.vaddr + s.filesz) return s.offset + (address - s.vaddr);
  return -1;
}

}  // namespace

// Works in two steps: the walk gathers name offsets and the string table's address and size, then
// the names are read. The segment is preferred; the section is used only when no PT_DYNAMIC
// exists.
elfDynamicInfo elfReadDynamic(const reader& r, bool is64, const std::vector<elfSegment>& segments,
                              const std::vector<elfSection>& sections) {
  elfDynamicInfo info;
  int64_t offset = 0;
  int64_t size = 0;
  auto segment =
      std::find_if(segments.begin(), segments.end(), [](const elfSegment& s) { return s.typ == kPTDynamic; });
  auto section =
      std::find_if(sections.begin(), sections.end(), [](const elfSection& s) { return s.typ == kSHTDynamic; });
  if (segment != segments.end()) {
    info.found = true;
    offset = segment->offset;
    size = segment->filesz;
  } else if (section != sections.end()) {
    info.found = true;
    offset = section->offset;
    size = section->size;
  }
  // found is already set here, so a table that cannot be read still marks the file as dynamic.
  if (offset <= 0 || size <= 0 || offset >= r.size()) return info;

  int64_t entrySize = is64 ? 16 : 8;
  int64_t end = std::min(offset + size, r.size());
  std::vector<int64_t> neededOffsets;
  int64_t strtab = 0;
  int64_t strsz = 0;
  for (int64_t at = offset; at + entrySize <= end; at += entrySize) {
    int64_t tag = is64 ? r.u64(at) : r.u32(at);
    int64_t value = is64 ? r.u64(at + 8) : r.u32(at + 4);
    if (tag == kDTNull) break;
    // Only the offset is kept, because DT_STRTAB and DT_STRSZ may come after the DT_NEEDED entries
    // that depend on them.
    if (tag == kDTNeeded && neededOffsets.size() < kMaxNeeded) neededOffsets.push_back(value);
    if (tag == kDTStrtab) strtab = value;
    if (tag == kDTStrsz) strsz = value;
  }

  int64_t table = loadedAddressToOffset(segments, strtab);
  if (table < 0 || strsz == 0) return info;
  std::unordered_set<std::string> seen;
  for (int64_t v : neededOffsets) {
    if (v >= strsz || table + v >= r.size()) continue;
    // A name may not run past the string table or 512 bytes, whichever is nearer. Empty names and
    // repeats are dropped, keeping first-seen order.
    std::string name = r.cstring(table + v, std::min(strsz - v, kMaxNeededNameBytes));
    if (!name.empty() && seen.insert(name).second) info.needed.push_back(std::move(name));
  }
  return info;
}

std::string parseBuildID(const scanCtx& ctx, const reader& r, int64_t offset, int64_t size) {
  if (offset <= 0 || size <= 0 || offset >= r.size()) return "";
  int64_t end = std::min(offset + size, r.size());
  for (int64_t b = offset; b + kNoteHeaderSize <= end;) {
    ctx.check();
    int64_t namesz = r.u32(b);
    int64_t descsz = r.u32(b + 4);
    int64_t type = r.u32(b + 8);
    // With namesz 4 ("GNU" and its NUL) and descsz 20, the descriptor starts at b + 16 and the
    // next note at b + 36.
    int64_t desc = b + kNoteHeaderSize + alignTo4(namesz);
    if (desc + descsz > end) break;
    if (type == kNTGNUBuildID) {
      std::string_view name = r.slice(b + kNoteHeaderSize, std::min(namesz, end - b - kNoteHeaderSize));
      while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
      if (name == "GNU") return base::HexEncode(r.slice(desc, descsz));
    }
    b = desc + alignTo4(descsz);
  }
  return "";
}

}  // namespace engine
