// The ELF parser: identification, file header, program and section header
// tables, derived signs and the assembly of the `elf` group.
#include "internal/engine/parse_elf.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_elf_image.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_pe_elf_shared.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

// The octal escape \177 is the byte 0x7F and ends after three digits. A hex escape would take the
// E that follows as a further digit.
constexpr std::string_view kELFMagic = "\177ELF";
// The size of a 32-bit file header. It is checked before the class is known.
constexpr int64_t kMinELFSize = 52;
// Table caps. The header can claim 65535 program headers, and extended numbering takes the number
// of sections from a word-sized field, so the loops over both tables need a bound of their own.
constexpr int64_t kMaxProgramHeaders = 1024;
constexpr int64_t kMaxSectionHeaders = 4096;
constexpr int64_t kMaxInterpreterBytes = 1024;
// Real section names are short; without a cap 4096 headers pointing into one
// large name table without NUL bytes would copy that table 4096 times.
constexpr size_t kMaxSectionNameBytes = 1024;
constexpr int64_t kPTInterp = 3;
constexpr int64_t kPTNote = 4;
// This segment carries no data; its flags give the permissions of the stack.
constexpr int64_t kPTGNUStack = 0x6474E551;
constexpr int64_t kSHTSymtab = 2;
// A section of this type, such as .bss, takes no room in the file, so its offset and size must not
// be used to read bytes.
constexpr int64_t kSHTNobits = 8;
constexpr int64_t kPFExecute = 0x1;
constexpr int64_t kPFWrite = 0x2;
constexpr int64_t kPFRead = 0x4;
constexpr uint64_t kSHFWrite = 0x1;
constexpr uint64_t kSHFAlloc = 0x2;
constexpr uint64_t kSHFExecInstr = 0x4;
// As e_shstrndx, this value says that the real index stands in the link field of section 0.
constexpr uint16_t kSHNXIndex = 0xFFFF;
constexpr uint16_t kETDyn = 3;  // e_type of shared objects and position-independent executables

const std::unordered_map<uint32_t, std::string> elfMachineNames = {
    {3, "i386"},   {8, "mips"},    {20, "ppc"},      {21, "ppc64"},  {40, "arm"},
    {43, "sparc"}, {62, "x86_64"}, {183, "aarch64"}, {243, "riscv"}, {258, "loongarch"},
};
const std::unordered_map<uint32_t, std::string> elfTypeNames = {
    {0, "none"}, {1, "rel"}, {2, "exec"}, {3, "dyn"}, {4, "core"},
};

// A number without a name is still shown: machine 50 is not in the table and becomes 0x32.
std::string nameOr0x(const std::unordered_map<uint32_t, std::string>& names, uint32_t key) {
  auto it = names.find(key);
  return it == names.end() ? fmt::format("0x{:x}", key) : it->second;
}

// The class of a file and the standard sizes of its table entries.
struct elfLayout {
  bool is64;
  // The bytes needed to read one entry, compared with the size that the header states. The step
  // from one entry to the next comes from the header and not from here.
  int64_t phentsize;
  int64_t shentsize;
};

// Reads a word-sized field: 64 bits in class 64 (capped), 32 bits in class 32.
int64_t word(const reader& r, const elfLayout& l, int64_t at) { return l.is64 ? r.u64(at) : r.u32(at); }

// The flags stand at byte 4 in class 64 and at byte 24 in class 32, so the fields differ in order
// and not only in width. The physical address, at 24 or 12, is left out. The caller must have
// checked that a whole entry fits at this position.
elfSegment readSegment(const reader& r, const elfLayout& l, int64_t at) {
  elfSegment s;
  s.typ = r.u32(at);
  if (l.is64) {
    s.flags = r.u32(at + 4);
    s.offset = r.u64(at + 8);
    s.vaddr = r.u64(at + 16);
    s.filesz = r.u64(at + 32);
    s.memsz = r.u64(at + 40);
    s.align = r.u64(at + 48);
  } else {
    s.offset = r.u32(at + 4);
    s.vaddr = r.u32(at + 8);
    s.filesz = r.u32(at + 16);
    s.memsz = r.u32(at + 20);
    s.flags = r.u32(at + 24);
    s.align = r.u32(at + 28);
  }
  return s;
}

elfSection readSection(const reader& r, const elfLayout& l, int64_t at) {
  elfSection s;
  s.nameOffset = r.u32(at);
  s.typ = r.u32(at + 4);
  // Read without the cap of u64, because a capped value would no longer hold the file's own low
  // bits, which are tested for write, alloc and execute. sectionFact applies a cap when the flags
  // become a number.
  s.flags = l.is64 ? r.u64raw(at + 8) : r.u32(at + 8);
  s.address = word(r, l, at + (l.is64 ? 16 : 12));
  s.offset = word(r, l, at + (l.is64 ? 24 : 16));
  s.size = word(r, l, at + (l.is64 ? 32 : 20));
  return s;
}

// The link field, read apart from readSection because here only the extended numbering in section
// 0 needs it.
int64_t sectionLink(const reader& r, const elfLayout& l, int64_t at) { return r.u32(at + (l.is64 ? 40 : 24)); }

Fact segmentFact(const elfSegment& s) {
  Fact f = Fact::object(11);
  f.set("type", s.typ);
  f.set("flags", s.flags);
  f.set("offset", s.offset);
  f.set("vaddr", s.vaddr);
  f.set("filesz", s.filesz);
  f.set("memsz", s.memsz);
  f.set("align", s.align);
  f.set("load", s.typ == kPTLoad);
  f.set("executable", (s.flags & kPFExecute) != 0);
  f.set("writable", (s.flags & kPFWrite) != 0);
  f.set("readable", (s.flags & kPFRead) != 0);
  return f;
}

Fact sectionFact(const elfSection& s, int64_t index) {
  bool writable = (s.flags & kSHFWrite) != 0;
  bool executable = (s.flags & kSHFExecInstr) != 0;
  Fact f = Fact::object(13);
  f.set("index", index);
  f.set("nameOffset", s.nameOffset);
  f.set("type", s.typ);
  // The minimum is taken on unsigned values before the cast. With the top bit set, a direct cast
  // to int64_t would give a negative number.
  f.set("flags", static_cast<int64_t>(std::min<uint64_t>(s.flags, kMaxSafeInteger)));
  f.set("address", s.address);
  f.set("offset", s.offset);
  f.set("size", s.size);
  f.set("name", s.name);
  f.set("entropy", s.entropy);
  f.set("executable", executable);
  f.set("writable", writable);
  f.set("alloc", (s.flags & kSHFAlloc) != 0);
  f.set("rwx", writable && executable);
  return f;
}

// Names each section from the section-name table and measures its entropy.
void nameAndMeasureSections(const scanCtx& ctx, const reader& r, std::vector<elfSection>& sections,
                            int64_t nameTableIndex, int64_t maxSection, elfWork& work) {
  rangeEntropies measured(ctx.counts);
  std::string_view names;
  // The index comes from the file and can lie outside the sections that were read. In that case,
  // or when the table starts behind the end of the file, names stays empty and no section gets a
  // name.
  if (nameTableIndex >= 0 && nameTableIndex < static_cast<int64_t>(sections.size())) {
    const elfSection& t = sections[static_cast<size_t>(nameTableIndex)];
    // The offset is tested first, so the subtraction is positive and the slice ends at the end of
    // the file at the latest.
    if (t.offset < r.size() && t.size > 0) names = r.slice(t.offset, std::min(t.size, r.size() - t.offset));
  }
  for (auto& s : sections) {
    ctx.check();
    if (s.nameOffset < static_cast<int64_t>(names.size())) {
      std::string_view rest = names.substr(static_cast<size_t>(s.nameOffset));
      // Without a NUL, find returns npos and the minimum becomes the cap; substr then stops at the
      // end of the table if that comes sooner.
      s.name = latin1(rest.substr(0, std::min(rest.find('\0'), kMaxSectionNameBytes)));
    }
    if (s.typ == kSHTNobits || s.size <= 0 || s.offset >= r.size()) continue;
    // The smallest of the section size, the rest of the file and maxSection. A section of 5000
    // bytes at offset 9000 of a 10000-byte file is measured over 1000 bytes if maxSection allows
    // it.
    s.entropy = measured.measure(r.data(), s.offset, std::min({s.size, r.size() - s.offset, maxSection}));
  }
  // Added and not assigned, so that a caller can sum the work of several files in one object.
  work.entropyBytes += measured.measuredBytes();
}

bool entryIsExecutable(int64_t entry, const std::vector<elfSection>& sections,
                       const std::vector<elfSegment>& segments) {
  // An entry of 0 means that there is none, as in relocatable objects and many shared libraries,
  // so it raises no anomaly.
  if (entry == 0) return true;
  // A section of size 0 still covers its own address, because its length counts as at least 1.
  for (const auto& s : sections)
    if ((s.flags & kSHFExecInstr) && s.address <= entry && entry < s.address + std::max<int64_t>(s.size, 1))
      return true;
  // The second chance, which also serves files without section headers. It uses memsz and not
  // filesz, since the entry is an address in memory and a segment can be larger there than in the
  // file.
  for (const auto& s : segments)
    if (s.typ == kPTLoad && (s.flags & kPFExecute) && s.vaddr <= entry && entry < s.vaddr + s.memsz) return true;
  return false;
}

}  // namespace

// Accepts upx alone or with one digit, in any case: UPX0 and upx1 match, upx10 and .upx do not.
bool isUPXName(std::string_view name) {
  std::string lower = base::ToLower(name);
  if (lower == "upx") return true;
  return lower.size() == 4 && lower.starts_with("upx") && lower[3] >= '0' && lower[3] <= '9';
}

// Wider than isUPXName: .packed and .upx put a section on the packer list without setting the upx
// sign by themselves.
bool isELFPackerName(std::string_view name) {
  std::string lower = base::ToLower(name);
  return isUPXName(name) || lower == ".packed" || lower == ".upx";
}

namespace {

// The file header's fields.
struct elfHeader {
  elfLayout layout{};
  bool bigEndian = false;
  uint16_t type = 0;
  uint16_t machine = 0;
  uint32_t version = 0;
  int64_t entry = 0;
  int64_t phoff = 0;
  int64_t shoff = 0;
  uint32_t flags = 0;
  uint16_t ehsize = 0;
  uint16_t phentsize = 0;
  uint16_t phnum = 0;
  uint16_t shentsize = 0;
  // The raw 16-bit values, which the group reports unchanged. With extended numbering,
  // readSections works with other values for the count and the name table.
  uint16_t shnum = 0;
  uint16_t shstrndx = 0;
};

// Checks the identification bytes and reads the file header; throws
// parseError where no ELF file can be read.
elfHeader readHeader(std::string_view bytes) {
  // Comes first because the checks below index the bytes directly.
  if (static_cast<int64_t>(bytes.size()) < kMinELFSize) throw parseError("Archivo demasiado pequeño para ELF.");
  if (bytes.substr(0, 4) != kELFMagic) throw parseError("Magic ELF ausente.");
  // Byte 4 gives the class, 1 for 32 bits and 2 for 64; byte 5 gives the byte order, 1 for little
  // and 2 for big endian. Both must be known before a longer field can be read.
  uint8_t elfClass = static_cast<uint8_t>(bytes[4]);
  uint8_t elfData = static_cast<uint8_t>(bytes[5]);
  if (elfClass != 1 && elfClass != 2) throw parseError("Clase ELF inválida.");
  if (elfData != 1 && elfData != 2) throw parseError("Endianness ELF inválida.");
  elfHeader e;
  // The flag, then the entry sizes of the program and section header tables.
  e.layout = elfClass == 2 ? elfLayout{true, 56, 64} : elfLayout{false, 32, 40};
  e.bigEndian = elfData == 2;
  const elfLayout& l = e.layout;
  const reader r(bytes, e.bigEndian, "elf");
  e.type = r.u16(16);
  e.machine = r.u16(18);
  e.version = r.u32(20);
  e.entry = word(r, l, 24);
  e.phoff = word(r, l, l.is64 ? 32 : 28);
  e.shoff = word(r, l, l.is64 ? 40 : 32);
  // From here both classes have the same six 16-bit fields. The three word-sized fields before
  // them take 24 bytes instead of 12, which moves the start from 40 to 52.
  int64_t h = l.is64 ? 52 : 40;
  e.flags = r.u32(l.is64 ? 48 : 36);
  e.ehsize = r.u16(h);
  e.phentsize = r.u16(h + 2);
  e.phnum = r.u16(h + 4);
  e.shentsize = r.u16(h + 6);
  e.shnum = r.u16(h + 8);
  e.shstrndx = r.u16(h + 10);
  return e;
}

std::vector<elfSegment> readSegments(const reader& r, const elfHeader& e, std::vector<std::string>& warnings) {
  std::vector<elfSegment> segments;
  // A file without program headers is not an error: the list is empty and no warning is added.
  if (e.phoff <= 0 || e.phnum == 0) return segments;
  const elfLayout& l = e.layout;
  if (e.phentsize < l.phentsize) warnings.push_back("e_phentsize menor de lo esperado.");
  for (int64_t i = 0; i < std::min<int64_t>(e.phnum, kMaxProgramHeaders); ++i) {
    // The step is the entry size from the header, so entries longer than the standard ones are
    // walked correctly and their extra bytes are skipped.
    int64_t at = e.phoff + int64_t{e.phentsize} * i;
    // The entries read so far are kept. A table that claims 10 entries and has room for 3 gives 3
    // segments and one warning.
    if (!r.fits(at, l.phentsize)) {
      warnings.push_back("Tabla de program headers truncada.");
      break;
    }
    segments.push_back(readSegment(r, l, at));
  }
  return segments;
}

std::vector<elfSection> readSections(const scanCtx& ctx, const reader& r, const elfHeader& e, int64_t maxSection,
                                     std::vector<std::string>& warnings, elfWork& work) {
  std::vector<elfSection> sections;
  // Without a section table the list stays empty, and sectionSigns then reports the file as
  // stripped.
  if (e.shoff < 1) return sections;
  const elfLayout& l = e.layout;
  if (e.shentsize < l.shentsize) warnings.push_back("e_shentsize menor de lo esperado.");
  int64_t count = e.shnum;
  int64_t nameTableIndex = e.shstrndx;
  // Extended numbering: the real count and name-table index live in section 0.
  if (e.shnum == 0 && r.fits(e.shoff, l.shentsize)) {
    // In section 0 the size field holds the number of sections. If that is 0 too, the loop below
    // reads nothing.
    count = readSection(r, l, e.shoff).size;
    if (e.shstrndx == kSHNXIndex) nameTableIndex = sectionLink(r, l, e.shoff);
  }
  // The count may come from a word-sized field, so it is capped before any entry is read.
  for (int64_t i = 0; i < std::min(count, kMaxSectionHeaders); ++i) {
    int64_t at = e.shoff + int64_t{e.shentsize} * i;
    if (!r.fits(at, l.shentsize)) {
      warnings.push_back("Tabla de secciones truncada.");
      break;
    }
    sections.push_back(readSection(r, l, at));
  }
  // Must wait until the table is complete, because the name table is itself one of these sections
  // and can stand behind the ones it names.
  nameAndMeasureSections(ctx, r, sections, nameTableIndex, maxSection, work);
  return sections;
}

// What the program headers show.
struct elfSegmentSigns {
  // Stays a default Fact when no PT_INTERP segment starts inside the file; buildGroup therefore
  // asks isString before it reads the text.
  Fact interpreter;
  bool executableStack = false;
  int64_t loadCount = 0;
  int64_t rwxCount = 0;
  std::string buildId;
};

elfSegmentSigns segmentSigns(const scanCtx& ctx, const reader& r, const std::vector<elfSegment>& segments) {
  elfSegmentSigns signs;
  // Only the first PT_INTERP counts. The text is limited by the segment's size and by the cap,
  // whichever is smaller.
  auto interp = std::find_if(segments.begin(), segments.end(), [](const elfSegment& s) { return s.typ == kPTInterp; });
  if (interp != segments.end() && interp->offset < r.size())
    signs.interpreter = r.cstring(interp->offset, std::min(interp->filesz, kMaxInterpreterBytes));
  auto stack = std::find_if(segments.begin(), segments.end(), [](const elfSegment& s) { return s.typ == kPTGNUStack; });
  // Only an explicit execute flag raises this sign; a file without the header is not reported.
  signs.executableStack = stack != segments.end() && (stack->flags & kPFExecute) != 0;
  for (const auto& s : segments) {
    if (s.typ != kPTLoad) continue;
    ++signs.loadCount;
    // Both flags must be on the same segment. A writable one beside an executable one does not
    // count.
    if ((s.flags & kPFWrite) && (s.flags & kPFExecute)) ++signs.rwxCount;
  }
  for (const auto& s : segments) {
    if (s.typ != kPTNote) continue;
    // A file can have several note segments. An empty result means that this one gave no build ID,
    // so the search goes on and the first ID found wins.
    signs.buildId = parseBuildID(ctx, r, s.offset, s.filesz);
    if (!signs.buildId.empty()) break;
  }
  return signs;
}

// What the section headers show.
struct elfSectionSigns {
  double maxEntropy = 0;
  // Points into the vector that was passed to sectionSigns. Moving elfFindings keeps it valid,
  // because a moved std::vector hands over its elements in place; copying the findings, or adding
  // and removing sections afterwards, would leave it pointing at the wrong memory.
  const elfSection* text = nullptr;  // ".text", else the first executable section
  bool stripped = true;
  int64_t rwxCount = 0;
  bool upxName = false;
  std::vector<std::string> packerNames;
};

elfSectionSigns sectionSigns(const std::vector<elfSection>& sections) {
  elfSectionSigns signs;
  const elfSection* firstExecutable = nullptr;
  std::unordered_set<std::string> packerSeen;
  for (const elfSection& s : sections) {
    signs.maxEntropy = std::max(signs.maxEntropy, s.entropy);
    if (!signs.text && s.name == ".text") signs.text = &s;
    if (!firstExecutable && (s.flags & kSHFExecInstr)) firstExecutable = &s;
    // Only the full symbol table counts. The dynamic one has another type and remains in stripped
    // files.
    if (s.typ == kSHTSymtab) signs.stripped = false;
    if ((s.flags & kSHFWrite) && (s.flags & kSHFExecInstr)) ++signs.rwxCount;
    signs.upxName = signs.upxName || isUPXName(s.name);
    // The insertion succeeds only for a new name, so the list keeps the order of the file without
    // repeats.
    if (isELFPackerName(s.name) && packerSeen.insert(s.name).second) signs.packerNames.push_back(s.name);
  }
  // The fallback is applied after the loop, since a section named .text may come later than the
  // first executable one.
  if (!signs.text) signs.text = firstExecutable;
  return signs;
}

// Everything read from the file, ready to be set in the group.
struct elfFindings {
  elfHeader header;
  std::vector<std::string> warnings;
  std::vector<elfSegment> segments;
  std::vector<elfSection> sections;
  elfDynamicInfo dynamic;
  elfSegmentSigns segmentSigns;
  elfSectionSigns sectionSigns;
  bool upx = false;
  bool entryInExecutable = false;
  std::vector<std::string> anomalies;
};

Fact buildGroup(elfFindings f) {
  const elfHeader& e = f.header;
  const elfSectionSigns& sec = f.sectionSigns;
  elfSegmentSigns& seg = f.segmentSigns;
  std::vector<std::string> packerNames = sec.packerNames;
  // Used when only the marker in the file gave UPX away. suspiciousSectionNames stays empty then,
  // because it lists names that really occur.
  if (packerNames.empty() && f.upx) packerNames.push_back("UPX");
  Fact packer = Fact::object();
  packer.set("suspected", !sec.packerNames.empty() || f.upx);
  packer.set("names", Fact::texts(packerNames));
  packer.set("suspiciousSectionNames", Fact::texts(sec.packerNames));

  FactList segmentFacts;
  for (const elfSegment& s : f.segments) segmentFacts.push_back(segmentFact(s));
  FactList sectionFacts;
  for (size_t i = 0; i < f.sections.size(); ++i) sectionFacts.push_back(sectionFact(f.sections[i], static_cast<int64_t>(i)));

  // Must be worked out before the interpreter is moved into the group below, since the static
  // field is set after that move.
  bool hasInterpreter = seg.interpreter.isString() && !seg.interpreter.asString().empty();
  Fact g = Fact::object();
  g.set("format", "elf");
  // Depends on the warnings alone: a file with anomalies but a complete structure is still ok.
  g.set("ok", f.warnings.empty());
  g.set("bits", e.layout.is64 ? 64 : 32);
  g.set("littleEndian", !e.bigEndian);
  g.set("type", e.type);
  g.set("typeName", nameOr0x(elfTypeNames, e.type));
  g.set("machine", e.machine);
  g.set("machineName", nameOr0x(elfMachineNames, e.machine));
  g.set("version", e.version);
  g.set("entry", e.entry);
  g.set("flags", e.flags);
  g.set("ehsize", e.ehsize);
  g.set("phentsize", e.phentsize);
  g.set("phnum", e.phnum);
  g.set("shentsize", e.shentsize);
  g.set("shnum", e.shnum);
  g.set("shstrndx", e.shstrndx);
  g.set("interpreter", std::move(seg.interpreter));
  // Needs both signs to be missing: no dynamic information and no interpreter name.
  g.set("static", !f.dynamic.found && !hasInterpreter);
  g.set("pie", e.type == kETDyn);
  g.set("programHeaders", Fact(std::move(segmentFacts)));
  g.set("loadSegmentCount", seg.loadCount);
  g.set("rwxSegmentCount", seg.rwxCount);
  g.set("executableStack", seg.executableStack);
  g.set("sections", Fact(std::move(sectionFacts)));
  g.set("sectionCount", static_cast<int64_t>(f.sections.size()));
  g.set("rwxSectionCount", sec.rwxCount);
  // Without a .text or executable section the name is a default Fact and the entropy is 0.
  g.set("textSectionName", sec.text ? Fact(sec.text->name) : Fact());
  g.set("textSectionEntropy", sec.text ? sec.text->entropy : 0.0);
  g.set("maxSectionEntropy", sec.maxEntropy);
  g.set("needed", Fact::texts(f.dynamic.needed));
  g.set("buildId", seg.buildId.empty() ? Fact() : Fact(seg.buildId));
  g.set("stripped", sec.stripped);
  // Both signature fields are fixed, as no signature is looked for here.
  g.set("signed", false);
  g.set("signatureVerified", false);
  g.set("upx", f.upx);
  g.set("packer", std::move(packer));
  g.set("entryInExecutable", f.entryInExecutable);
  g.set("anomalies", Fact::texts(f.anomalies));
  g.set("warnings", Fact::texts(f.warnings));
  g.set("parseWarnings", Fact::texts(f.warnings));
  return g;
}

}  // namespace

Fact parseELF(const scanCtx& ctx, std::string_view bytes, int64_t maxSection, elfWork* work) {
  // Takes the counts when the caller passes no work object, so that readSections can rely on a
  // reference.
  elfWork unused;
  elfFindings f;
  // The header comes first because it gives the byte order for the reader and the class for the
  // tables. Any parseError from it leaves before a group exists, whereas damage in the tables only
  // adds warnings.
  f.header = readHeader(bytes);
  const reader r(bytes, f.header.bigEndian, "elf");
  f.segments = readSegments(r, f.header, f.warnings);
  f.sections = readSections(ctx, r, f.header, maxSection, f.warnings, work ? *work : unused);
  // Needs both tables, so it runs after them.
  f.dynamic = elfReadDynamic(r, f.header.layout.is64, f.segments, f.sections);
  f.segmentSigns = segmentSigns(ctx, r, f.segments);
  f.sectionSigns = sectionSigns(f.sections);

  // The marker is searched as well because packed files often have no section headers, and then no
  // section name can show it.
  f.upx = f.sectionSigns.upxName || foundInHead(bytes, "UPX!");
  f.entryInExecutable = entryIsExecutable(f.header.entry, f.sections, f.segments);
  if (f.segmentSigns.rwxCount > 0) f.anomalies.push_back("segmento PT_LOAD con escritura y ejecución");
  if (f.segmentSigns.executableStack) f.anomalies.push_back("pila ejecutable (PT_GNU_STACK con PF_X)");
  if (!f.entryInExecutable) f.anomalies.push_back("punto de entrada fuera de secciones ejecutables");
  if (f.upx) f.anomalies.push_back("posible binario UPX");
  // The findings are moved, since buildGroup takes its parameter by value and empties parts of it.
  return buildGroup(std::move(f));
}

}  // namespace engine
