#include "internal/engine/parse_macho_segment.h"

#include <algorithm>

#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_macho.h"

namespace engine {
namespace {

constexpr int64_t kMaxSections = 512;
constexpr size_t kSectionFields = 7;
constexpr uint32_t kProtWrite = 0x2;
constexpr uint32_t kProtExecute = 0x4;

// Field positions of the two segment and section layouts.
struct segmentLayout {
  int64_t vmaddr, vmsize, fileoff, filesize, maxprot, initprot, nsects, sections, sectionSize;
  int64_t addr, size, offset, flags;
  bool wide;  // addresses and sizes are 64-bit
};
constexpr segmentLayout kSegment64{24, 32, 40, 48, 56, 60, 64, 72, 80, 32, 40, 48, 64, true};
constexpr segmentLayout kSegment32{24, 28, 32, 36, 40, 44, 48, 56, 68, 32, 36, 40, 56, false};

// Entropy of the section's bytes inside the image, read at most maxSection of
// them; zero-fill sections (no file offset) and empty ones have none.
double sectionEntropy(const reader& image, int64_t offset, int64_t size, int64_t maxSection,
                      rangeEntropies& measured) {
  if (size <= 0 || offset <= 0 || offset >= image.size()) return 0;
  int64_t length = std::max<int64_t>(0, std::min({size, image.size() - offset, maxSection}));
  return measured.measure(image.data(), offset, length);
}

}  // namespace

machoSegment readMachOSegment(const scanCtx& ctx, const reader& image, int64_t cmd, int64_t cmdsize, bool is64,
                              int64_t maxSection, rangeEntropies& measured, std::vector<std::string>& warnings) {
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

  // A file may hold hundreds of thousands of sections: each record is sized
  // to its members, never grown.
  FactList sections;
  sections.reserve(static_cast<size_t>(std::clamp<int64_t>((cmdsize - at.sections) / at.sectionSize, 0, nsects)));
  for (int64_t i = 0; i < nsects; ++i) {
    int64_t sect = cmd + at.sections + i * at.sectionSize;
    if (sect + at.sectionSize > cmd + cmdsize) {
      warnings.emplace_back("Sección Mach-O truncada.");
      break;
    }
    // Each section may hash up to maxSection bytes: keep the deadline responsive.
    ctx.check();
    int64_t size = wide(sect + at.size);
    int64_t offset = image.u32(sect + at.offset);
    double entropy = sectionEntropy(image, offset, size, maxSection, measured);
    seg.maxEntropy = std::max(seg.maxEntropy, entropy);
    FactObject s;
    s.reserve(kSectionFields);
    s.emplace_back("name", fixedName(image.slice(sect, 16)));
    s.emplace_back("segment", fixedName(image.slice(sect + 16, 16)));
    s.emplace_back("address", wide(sect + at.addr));
    s.emplace_back("size", size);
    s.emplace_back("offset", offset);
    s.emplace_back("flags", image.u32(sect + at.flags));
    s.emplace_back("entropy", entropy);
    sections.emplace_back(std::move(s));
  }

  Fact& f = seg.fact = Fact::object();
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
  f.set("sections", Fact(std::move(sections)));
  return seg;
}

}  // namespace engine
