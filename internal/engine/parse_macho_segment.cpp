/*
 * Turns one segment load command into a fact holding its section records. The entropies of all
 * sections are measured first, because they decide whether the records built for an earlier image
 * can be reused: overlapping images may read the same table yet end at different places, and so
 * measure different bytes. The sectionTables object passed along for a universal file holds both
 * the reusable lists and the number of records that may still be built. Without it each list is
 * built anew and that bound does not apply.
 */
#include "internal/engine/parse_macho_segment.h"

#include <algorithm>

#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_macho.h"

namespace engine {
namespace {

constexpr int64_t kMaxSections = 512;
// Must match the members added in sectionRecords, so that each record is allocated once at its
// exact size.
constexpr size_t kSectionFields = 7;
constexpr uint32_t kProtWrite = 0x2;
constexpr uint32_t kProtExecute = 0x4;

// Field positions of the two segment and section layouts.
struct segmentLayout {
  // These count from the start of the command, except sectionSize, the stride between records; the
  // next line's count from the start of a section record.
  int64_t vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, sections, sectionSize;
  int64_t addr, size, offset, flags;
  bool wide;  // addresses and sizes are 64-bit
};
// The third 64-bit section starts at 72 + 2 * 80 = 232 bytes into the command, its flags at 232 +
// 64 = 296.
constexpr segmentLayout kSegment64{24, 32, 40, 48, 56, 60, 64, 72, 80, 32, 40, 48, 64, true};
constexpr segmentLayout kSegment32{24, 28, 32, 36, 40, 44, 48, 56, 68, 32, 36, 40, 56, false};

// Entropy of the section's bytes inside the image, read at most maxSection of
// them; zero-fill sections (no file offset) and empty ones have none.
double sectionEntropy(const reader& image, int64_t offset, int64_t size, int64_t maxSection,
                      rangeEntropies& measured) {
  if (size <= 0 || offset <= 0 || offset >= image.size()) return 0;
  // At offset 900 of a 1000-byte image, a section claiming 300 bytes is measured over 100.
  int64_t length = std::max<int64_t>(0, std::min({size, image.size() - offset, maxSection}));
  return measured.measure(image.data(), offset, length);
}

// The section records of a table whose entropies are known, each sized to
// its members: a file may hold hundreds of thousands of sections.
FactList sectionRecords(const reader& image, int64_t table, const segmentLayout& at,
                        const std::vector<double>& entropies) {
  auto wide = [&](int64_t pos) { return at.wide ? image.u64(pos) : static_cast<int64_t>(image.u32(pos)); };
  FactList sections;
  sections.reserve(entropies.size());
  for (size_t i = 0; i < entropies.size(); ++i) {
    int64_t sect = table + static_cast<int64_t>(i) * at.sectionSize;
    FactObject s;
    s.reserve(kSectionFields);
    s.emplace_back("name", fixedName(image.slice(sect, 16)));
    s.emplace_back("segment", fixedName(image.slice(sect + 16, 16)));
    s.emplace_back("address", wide(sect + at.addr));
    s.emplace_back("size", wide(sect + at.size));
    s.emplace_back("offset", image.u32(sect + at.offset));
    s.emplace_back("flags", image.u32(sect + at.flags));
    s.emplace_back("entropy", entropies[i]);
    sections.emplace_back(std::move(s));
  }
  return sections;
}

}  // namespace

const sectionTables::table* sectionTables::find(const char* cmd, bool is64, bool bigEndian) const {
  auto it = tables_.find({cmd, is64, bigEndian});
  return it == tables_.end() ? nullptr : &it->second;
}

// An image that disagrees on the entropies replaces the earlier list, so later ones are compared
// with the latest.
void sectionTables::keep(const char* cmd, bool is64, bool bigEndian, table t) {
  tables_.insert_or_assign({cmd, is64, bigEndian}, std::move(t));
}

// With 15 records left, two requests for 10 get 10 and then 5; the second sets cut_, which stays
// set.
size_t sectionTables::take(size_t n) {
  const size_t taken = std::min(n, recordsLeft_);
  recordsLeft_ -= taken;
  cut_ = cut_ || taken < n;
  return taken;
}

machoSegment readMachOSegment(const scanCtx& ctx, const reader& image, int64_t cmd, int64_t cmdsize, bool is64,
                              int64_t maxSection, rangeEntropies& measured, std::vector<std::string>& warnings,
                              sectionTables* tables) {
  const segmentLayout& at = is64 ? kSegment64 : kSegment32;
  auto wide = [&](int64_t pos) { return at.wide ? image.u64(pos) : static_cast<int64_t>(image.u32(pos)); };

  machoSegment seg;
  seg.name = fixedName(image.slice(cmd + 8, 16));
  int64_t vmaddr = wide(cmd + at.vmaddr), vmsize = wide(cmd + at.vmsize);
  int64_t fileoff = wide(cmd + at.fileoff), filesize = wide(cmd + at.filesize);
  uint32_t maxprot = image.u32(cmd + at.maxprot), initprot = image.u32(cmd + at.initprot);
  int64_t nsects = std::min<int64_t>(image.u32(cmd + at.nsects), kMaxSections);
  bool executable = initprot & kProtExecute, writable = initprot & kProtWrite;
  seg.rwx = executable && writable;

  std::vector<double> entropies;
  // nsects is only the file's claim, so the room in the command limits the reservation: a 64-bit
  // cmdsize of 232 gives (232 - 72) / 80 = 2. The clamp also absorbs a negative result.
  entropies.reserve(static_cast<size_t>(std::clamp<int64_t>((cmdsize - at.sections) / at.sectionSize, 0, nsects)));
  for (int64_t i = 0; i < nsects; ++i) {
    int64_t sect = cmd + at.sections + i * at.sectionSize;
    if (sect + at.sectionSize > cmd + cmdsize) {
      warnings.emplace_back("Sección Mach-O truncada.");
      break;
    }
    // Each section may hash up to maxSection bytes: keep the deadline responsive.
    ctx.check();
    double entropy = sectionEntropy(image, image.u32(sect + at.offset), wide(sect + at.size), maxSection, measured);
    seg.maxEntropy = std::max(seg.maxEntropy, entropy);
    entropies.push_back(entropy);
  }

  Fact sections;
  const char* command = image.data().data() + cmd;
  const sectionTables::table* known = tables ? tables->find(command, is64, image.bigEndian()) : nullptr;
  // Reuse takes nothing from the record bound.
  if (known && known->entropies == entropies) {
    sections = known->sections;
  } else if (!tables) {
    sections = Fact(sectionRecords(image, cmd + at.sections, at, entropies));
  } else if (const size_t kept = tables->take(entropies.size()); kept < entropies.size()) {
    // The shortened list is not kept for other images; seg.maxEntropy still covers every section
    // measured.
    entropies.resize(kept);
    sections = Fact(sectionRecords(image, cmd + at.sections, at, entropies));
  } else {
    sections = Fact(sectionRecords(image, cmd + at.sections, at, entropies));
    // Has to precede the copy into tables, so that this segment and later images hold one list.
    sections.share();
    tables->keep(command, is64, image.bigEndian(), {std::move(entropies), sections});
  }

  Fact& f = seg.fact = Fact::object(11);
  f.set("name", seg.name);
  f.set("vmaddr", vmaddr);
  f.set("vmsize", vmsize);
  f.set("fileoff", fileoff);
  f.set("filesize", filesize);
  f.set("maxprot", maxprot);
  f.set("initprot", initprot);
  f.set("executable", executable);
  f.set("writable", writable);
  f.set("rwx", seg.rwx);
  f.set("sections", std::move(sections));
  return seg;
}

}  // namespace engine
