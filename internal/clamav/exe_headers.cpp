// Entry points and section tables of PE, ELF and Mach-O files. A header that
// cannot be read leaves the fileInfo without entry point and sections.
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/clamav/source.h"
#include "internal/clamav/target.h"

namespace clamav {

namespace {

// Bounds-checked integer reads in one byte order. Header tables are read in
// order, so one cached block of the source serves most reads.
class fields {
 public:
  fields(byteSource& data, bool bigEndian) : data_(data), size_(static_cast<uint64_t>(data.size())), big_(bigEndian) {}

  // Compares by subtraction because at + len could wrap around for a huge offset read from the
  // file. With size_ 100, at 98 and len 4, the test 4 <= 2 fails.
  bool fits(uint64_t at, uint64_t len) const { return at <= size_ && len <= size_ - at; }
  std::optional<uint64_t> get(uint64_t at, int width) {
    if (!fits(at, width)) return std::nullopt;
    // The cached block serves the read only if it holds the whole value. It starts out empty, so
    // the first read loads it.
    if (at < blockAt_ || at + width > blockAt_ + block_.size()) {
      // Blocks start at multiples of 64 KiB and carry 8 bytes more, so a value of up to 8 bytes
      // that straddles the boundary is still whole: 8 bytes at 65535 end at 65543, within 65544.
      blockAt_ = at & ~(kBlock - 1);
      block_ = data_.read(static_cast<int64_t>(blockAt_), kBlock + 8, scratch_);
    }
    const char* p = block_.data() + (at - blockAt_);
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) {
      // Takes the most significant byte first in either order. The little-endian bytes 34 12 are
      // read from the back and give 0x1234.
      uint64_t b = static_cast<uint8_t>(p[big_ ? k : width - 1 - k]);
      v = v << 8 | b;
    }
    return v;
  }

 private:
  static constexpr uint64_t kBlock = 64 << 10;
  byteSource& data_;
  uint64_t size_;
  bool big_;
  uint64_t blockAt_ = 0;
  std::string_view block_;
  std::string scratch_;
};

}  // namespace

// All early returns come before info is touched, so a header that fails a check leaves it as it
// came.
void peInfo(byteSource& buffer, fileInfo& info) {
  fields f(buffer, false);
  auto peOffset = f.get(60, 4);
  if (!peOffset) return;
  // The 4 bytes skipped are the PE signature, which is not compared here.
  uint64_t coff = *peOffset + 4;
  auto count = f.get(coff + 2, 2), optSize = f.get(coff + 16, 2);
  if (!count || !optSize) return;
  uint64_t opt = coff + 20;
  uint32_t entry = 0;
  // Without an optional header the entry stays 0 and is mapped like any other address below.
  if (*optSize > 0) {
    auto magic = f.get(opt, 2);
    // Both optional header widths hold AddressOfEntryPoint at byte 16.
    if (!magic || (*magic != 0x10b && *magic != 0x20b) || *optSize < 20) return;
    auto ep = f.get(opt + 16, 4);
    if (!ep) return;
    entry = static_cast<uint32_t>(*ep);
  }
  uint64_t table = opt + *optSize;
  // Checking the whole table once is what lets the loop dereference each get without a test. The
  // count has 16 bits, so the product cannot overflow.
  if (!f.fits(table, *count * 40)) return;
  struct raw {
    uint32_t virtualSize, virtualAddress, rawSize, rawPointer;
  };
  std::vector<raw> rows;
  for (uint64_t k = 0; k < *count; ++k) {
    uint64_t at = table + k * 40;
    rows.push_back(raw{static_cast<uint32_t>(*f.get(at + 8, 4)), static_cast<uint32_t>(*f.get(at + 12, 4)),
                       static_cast<uint32_t>(*f.get(at + 16, 4)), static_cast<uint32_t>(*f.get(at + 20, 4))});
  }
  int64_t ep = -1;
  bool found = false;
  for (const raw& r : rows) {
    info.sections.push_back(section{r.rawPointer, r.rawSize});
    // A section can be longer in memory than in the file or the reverse, so the larger size
    // decides what it covers.
    uint64_t extent = std::max(r.virtualSize, r.rawSize);
    if (!found && r.virtualAddress <= entry && entry < static_cast<uint64_t>(r.virtualAddress) + extent) {
      // Turns the memory address into a file offset: entry 0x1234 in a section at address 0x1000
      // with raw pointer 0x400 gives 0x634. The first covering section in table order wins.
      ep = static_cast<uint32_t>(entry - r.virtualAddress + r.rawPointer);
      found = true;
    }
  }
  // An entry point below the first section lies in the headers, where file and memory offsets agree.
  if (!found && !rows.empty() && entry < rows.front().virtualAddress) ep = entry;
  // An offset at or past the end of the file counts as no entry point, which is -1.
  info.ep = ep >= buffer.size() ? -1 : ep;
}

// Results are gathered in locals and stored at the end, so a return on the way leaves info
// unchanged.
void elfInfo(byteSource& buffer, fileInfo& info) {
  std::string scratch;
  const std::string_view ident = buffer.read(4, 2, scratch);
  if (ident.size() < 2) return;
  const auto cls = static_cast<unsigned char>(ident[0]), order = static_cast<unsigned char>(ident[1]);
  // Class 1 is 32-bit and 2 is 64-bit; order 1 is little-endian and 2 big-endian. Both choices fix
  // the offsets and widths used below.
  if ((cls != 1 && cls != 2) || (order != 1 && order != 2)) return;
  bool is64 = cls == 2;
  fields f(buffer, order == 2);
  int word = is64 ? 8 : 4;
  auto entry = f.get(24, word);
  auto phoff = f.get(is64 ? 32 : 28, word), shoff = f.get(is64 ? 40 : 32, word);
  uint64_t hdr = is64 ? 54 : 42;
  auto phentsize = f.get(hdr, 2), phnum = f.get(hdr + 2, 2), shentsize = f.get(hdr + 4, 2),
       shnum = f.get(hdr + 6, 2);
  if (!entry || !phoff || !shoff || !phentsize || !phnum || !shentsize || !shnum) return;
  uint64_t phMin = is64 ? 56 : 32, shMin = is64 ? 64 : 40;
  // A table with entries must have entries long enough for the fields read below and lie wholly in
  // the file; the loops dereference get on the strength of this. An empty table skips both tests.
  if ((*phnum > 0 && (*phentsize < phMin || !f.fits(*phoff, *phnum * *phentsize))) ||
      (*shnum > 0 && (*shentsize < shMin || !f.fits(*shoff, *shnum * *shentsize))))
    return;

  int64_t ep = -1;
  for (uint64_t k = 0; k < *phnum; ++k) {
    uint64_t at = *phoff + k * *phentsize;
    uint64_t type = *f.get(at, 4);
    uint64_t off = is64 ? *f.get(at + 8, 8) : *f.get(at + 4, 4);
    uint64_t vaddr = is64 ? *f.get(at + 16, 8) : *f.get(at + 8, 4);
    uint64_t filesz = is64 ? *f.get(at + 32, 8) : *f.get(at + 16, 4);
    // Type 1 is a loadable segment. The bound is filesz because bytes past it exist only in
    // memory. With vaddr 0x400000, off 0 and entry 0x401040 the file offset is 0x1040.
    if (type == 1 && vaddr <= *entry && *entry - vaddr < filesz) {
      uint64_t fileOffset = *entry - vaddr + off;
      if (fileOffset < static_cast<uint64_t>(buffer.size())) ep = static_cast<int64_t>(fileOffset);
      break;
    }
  }
  std::vector<section> sections;
  for (uint64_t k = 0; k < *shnum; ++k) {
    uint64_t at = *shoff + k * *shentsize;
    uint64_t type = *f.get(at + 4, 4);
    // Type 0 is an unused entry and type 8 occupies no bytes in the file, so neither has content
    // to scan.
    if (type == 0 || type == 8) continue;
    uint64_t off = is64 ? *f.get(at + 24, 8) : *f.get(at + 16, 4);
    uint64_t size = is64 ? *f.get(at + 32, 8) : *f.get(at + 20, 4);
    sections.push_back(section{static_cast<uint32_t>(off), static_cast<uint32_t>(size)});
  }
  info.ep = ep;
  info.sections = std::move(sections);
}

void machoInfo(byteSource& buffer, fileInfo& info) {
  std::string scratch;
  std::string_view magic = buffer.read(0, 4, scratch);
  if (magic.size() < 4) return;
  // The magic gives both byte order and width. CE FA ED FE needs no test of its own: it is the
  // little-endian 32-bit case, which leaves both flags false.
  bool big = magic == "\xFE\xED\xFA\xCE" || magic == "\xFE\xED\xFA\xCF";
  bool is64 = magic == "\xFE\xED\xFA\xCF" || magic == "\xCF\xFA\xED\xFE";
  fields f(buffer, big);
  auto ncmds = f.get(16, 4), sizeofcmds = f.get(20, 4);
  // The 64-bit header has one more 4-byte field, so its load commands begin at 32 instead of 28.
  uint64_t at = is64 ? 32 : 28;
  if (!ncmds || !sizeofcmds || !f.fits(at, *sizeofcmds)) return;
  uint64_t end = at + *sizeofcmds;
  std::vector<section> sections;
  int64_t ep = -1;
  for (uint64_t k = 0; k < *ncmds; ++k) {
    auto cmd = f.get(at, 4), cmdsize = f.get(at + 4, 4);
    // A size below 8 could not hold the command's own head, and a size of 0 would keep the loop in
    // place. Returning here also drops the sections gathered so far.
    if (!cmd || !cmdsize || *cmdsize < 8 || at + *cmdsize > end) return;
    if (*cmd == 0x1 || *cmd == 0x19) {  // LC_SEGMENT, LC_SEGMENT_64
      bool seg64 = *cmd == 0x19;
      uint64_t header = seg64 ? 72 : 56, entry = seg64 ? 80 : 68;
      auto nsects = f.get(at + header - 8, 4);
      // The section count is compared by division with the room after the segment header; the test
      // before it keeps the subtraction from wrapping. A 64-bit segment command of 232 bytes has
      // room for (232 - 72) / 80 = 2 sections.
      if (!nsects || *cmdsize < header || (*cmdsize - header) / entry < *nsects) return;
      for (uint64_t s = 0; s < *nsects; ++s) {
        uint64_t sec = at + header + s * entry;
        uint64_t size = seg64 ? *f.get(sec + 40, 8) : *f.get(sec + 36, 4);
        uint64_t off = seg64 ? *f.get(sec + 48, 4) : *f.get(sec + 40, 4);
        // Offset 0 marks a section without bytes in the file, such as zero-filled data.
        if (off != 0) sections.push_back(section{static_cast<uint32_t>(off), static_cast<uint32_t>(size)});
      }
    } else if (*cmd == 0x80000028 && *cmdsize >= 16) {  // LC_MAIN
      // LC_MAIN stores a file offset already, so no segment lookup is needed.
      uint64_t entryoff = *f.get(at + 8, 8);
      if (entryoff < static_cast<uint64_t>(buffer.size())) ep = static_cast<int64_t>(entryoff);
    }
    at += *cmdsize;
  }
  info.ep = ep;
  info.sections = std::move(sections);
}

}  // namespace clamav
