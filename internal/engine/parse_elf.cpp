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

constexpr std::string_view kELFMagic = "\177ELF";
constexpr int64_t kMinELFSize = 52;
constexpr int64_t kMaxProgramHeaders = 1024;
constexpr int64_t kMaxSectionHeaders = 4096;
constexpr int64_t kMaxInterpreterBytes = 1024;
// Real section names are short; without a cap 4096 headers pointing into one
// large name table without NUL bytes would copy that table 4096 times.
constexpr size_t kMaxSectionNameBytes = 1024;
constexpr int64_t kPTInterp = 3;
constexpr int64_t kPTNote = 4;
constexpr int64_t kPTGNUStack = 0x6474E551;
constexpr int64_t kSHTSymtab = 2;
constexpr int64_t kSHTNobits = 8;
constexpr int64_t kPFExecute = 0x1;
constexpr int64_t kPFWrite = 0x2;
constexpr int64_t kPFRead = 0x4;
constexpr uint64_t kSHFWrite = 0x1;
constexpr uint64_t kSHFAlloc = 0x2;
constexpr uint64_t kSHFExecInstr = 0x4;
constexpr uint16_t kSHNXIndex = 0xFFFF;

const std::unordered_map<uint32_t, std::string> elfMachineNames = {
    {3, "i386"},   {8, "mips"},    {20, "ppc"},      {21, "ppc64"},  {40, "arm"},
    {43, "sparc"}, {62, "x86_64"}, {183, "aarch64"}, {243, "riscv"}, {258, "loongarch"},
};
const std::unordered_map<uint32_t, std::string> elfTypeNames = {
    {0, "none"}, {1, "rel"}, {2, "exec"}, {3, "dyn"}, {4, "core"},
};

std::string nameOr0x(const std::unordered_map<uint32_t, std::string>& names, uint32_t key) {
  auto it = names.find(key);
  return it == names.end() ? fmt::format("0x{:x}", key) : it->second;
}

// The class of a file and the standard sizes of its table entries.
struct elfLayout {
  bool is64;
  int64_t phentsize;
  int64_t shentsize;
};

// Reads a word-sized field: 64 bits in class 64 (capped), 32 bits in class 32.
int64_t word(const reader& r, const elfLayout& l, int64_t at) { return l.is64 ? r.u64(at) : r.u32(at); }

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
  s.flags = l.is64 ? r.u64raw(at + 8) : r.u32(at + 8);
  s.address = word(r, l, at + (l.is64 ? 16 : 12));
  s.offset = word(r, l, at + (l.is64 ? 24 : 16));
  s.size = word(r, l, at + (l.is64 ? 32 : 20));
  return s;
}

int64_t sectionLink(const reader& r, const elfLayout& l, int64_t at) { return r.u32(at + (l.is64 ? 40 : 24)); }

Fact segmentFact(const elfSegment& s) {
  Fact f = Fact::object();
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
  Fact f = Fact::object();
  f.set("index", index);
  f.set("nameOffset", s.nameOffset);
  f.set("type", s.typ);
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
                            int64_t nameTableIndex, int64_t maxSection) {
  std::string_view names;
  if (nameTableIndex >= 0 && nameTableIndex < static_cast<int64_t>(sections.size())) {
    const elfSection& t = sections[static_cast<size_t>(nameTableIndex)];
    if (t.offset < r.size() && t.size > 0) names = r.slice(t.offset, std::min(t.size, r.size() - t.offset));
  }
  for (auto& s : sections) {
    ctx.check();
    if (s.nameOffset < static_cast<int64_t>(names.size())) {
      std::string_view rest = names.substr(static_cast<size_t>(s.nameOffset));
      s.name = latin1(rest.substr(0, std::min(rest.find('\0'), kMaxSectionNameBytes)));
    }
    if (s.typ != kSHTNobits && s.size > 0 && s.offset < r.size())
      s.entropy = shannonEntropy(r.slice(s.offset, std::min({s.size, r.size() - s.offset, maxSection})));
  }
}

bool entryIsExecutable(int64_t entry, const std::vector<elfSection>& sections,
                       const std::vector<elfSegment>& segments) {
  if (entry == 0) return true;
  for (const auto& s : sections)
    if ((s.flags & kSHFExecInstr) && s.address <= entry && entry < s.address + std::max<int64_t>(s.size, 1))
      return true;
  for (const auto& s : segments)
    if (s.typ == kPTLoad && (s.flags & kPFExecute) && s.vaddr <= entry && entry < s.vaddr + s.memsz) return true;
  return false;
}

}  // namespace

bool isUPXName(std::string_view name) {
  std::string lower = base::ToLower(name);
  if (lower == "upx") return true;
  return lower.size() == 4 && lower.starts_with("upx") && lower[3] >= '0' && lower[3] <= '9';
}

bool isELFPackerName(std::string_view name) {
  std::string lower = base::ToLower(name);
  return isUPXName(name) || lower == ".packed" || lower == ".upx";
}

Fact parseELF(const scanCtx& ctx, std::string_view bytes, int64_t maxSection) {
  if (static_cast<int64_t>(bytes.size()) < kMinELFSize) throw parseError("Archivo demasiado pequeño para ELF.");
  if (bytes.substr(0, 4) != kELFMagic) throw parseError("Magic ELF ausente.");
  uint8_t elfClass = static_cast<uint8_t>(bytes[4]);
  uint8_t elfData = static_cast<uint8_t>(bytes[5]);
  if (elfClass != 1 && elfClass != 2) throw parseError("Clase ELF inválida.");
  if (elfData != 1 && elfData != 2) throw parseError("Endianness ELF inválida.");
  const elfLayout l = elfClass == 2 ? elfLayout{true, 56, 64} : elfLayout{false, 32, 40};
  const reader r(bytes, elfData == 2, "elf");

  uint16_t type = r.u16(16);
  uint16_t machine = r.u16(18);
  uint32_t version = r.u32(20);
  int64_t entry = word(r, l, 24);
  int64_t phoff = word(r, l, l.is64 ? 32 : 28);
  int64_t shoff = word(r, l, l.is64 ? 40 : 32);
  int64_t h = l.is64 ? 52 : 40;
  uint32_t flags = r.u32(l.is64 ? 48 : 36);
  uint16_t ehsize = r.u16(h);
  uint16_t phentsize = r.u16(h + 2);
  uint16_t phnum = r.u16(h + 4);
  uint16_t shentsize = r.u16(h + 6);
  uint16_t shnum = r.u16(h + 8);
  uint16_t shstrndx = r.u16(h + 10);

  std::vector<std::string> warnings;
  std::vector<elfSegment> segments;
  FactList segmentFacts;
  if (phoff > 0 && phnum != 0) {
    if (phentsize < l.phentsize) warnings.push_back("e_phentsize menor de lo esperado.");
    for (int64_t i = 0; i < std::min<int64_t>(phnum, kMaxProgramHeaders); ++i) {
      int64_t at = phoff + int64_t{phentsize} * i;
      if (!r.fits(at, l.phentsize)) {
        warnings.push_back("Tabla de program headers truncada.");
        break;
      }
      segments.push_back(readSegment(r, l, at));
      segmentFacts.push_back(segmentFact(segments.back()));
    }
  }

  Fact interpreter;
  auto interp = std::find_if(segments.begin(), segments.end(), [](const elfSegment& s) { return s.typ == kPTInterp; });
  if (interp != segments.end() && interp->offset < r.size())
    interpreter = r.cstring(interp->offset, std::min(interp->filesz, kMaxInterpreterBytes));
  auto stack = std::find_if(segments.begin(), segments.end(), [](const elfSegment& s) { return s.typ == kPTGNUStack; });
  bool executableStack = stack != segments.end() && (stack->flags & kPFExecute) != 0;

  std::vector<elfSection> sections;
  if (shoff >= 1) {
    if (shentsize < l.shentsize) warnings.push_back("e_shentsize menor de lo esperado.");
    int64_t count = shnum;
    int64_t nameTableIndex = shstrndx;
    // Extended numbering: the real count and name-table index live in section 0.
    if (shnum == 0 && r.fits(shoff, l.shentsize)) {
      count = readSection(r, l, shoff).size;
      if (shstrndx == kSHNXIndex) nameTableIndex = sectionLink(r, l, shoff);
    }
    for (int64_t i = 0; i < std::min(count, kMaxSectionHeaders); ++i) {
      int64_t at = shoff + int64_t{shentsize} * i;
      if (!r.fits(at, l.shentsize)) {
        warnings.push_back("Tabla de secciones truncada.");
        break;
      }
      sections.push_back(readSection(r, l, at));
    }
    nameAndMeasureSections(ctx, r, sections, nameTableIndex, maxSection);
  }

  elfDynamicInfo dynamic = elfReadDynamic(r, l.is64, segments, sections);

  FactList sectionFacts;
  double maxSectionEntropy = 0;
  const elfSection* text = nullptr;
  const elfSection* firstExecutable = nullptr;
  bool stripped = true;
  int64_t rwxSectionCount = 0;
  bool upxSectionName = false;
  std::vector<std::string> packerSectionNames;
  std::unordered_set<std::string> packerSeen;
  for (size_t i = 0; i < sections.size(); ++i) {
    const elfSection& s = sections[i];
    sectionFacts.push_back(sectionFact(s, static_cast<int64_t>(i)));
    maxSectionEntropy = std::max(maxSectionEntropy, s.entropy);
    if (!text && s.name == ".text") text = &s;
    if (!firstExecutable && (s.flags & kSHFExecInstr)) firstExecutable = &s;
    if (s.typ == kSHTSymtab) stripped = false;
    if ((s.flags & kSHFWrite) && (s.flags & kSHFExecInstr)) ++rwxSectionCount;
    upxSectionName = upxSectionName || isUPXName(s.name);
    if (isELFPackerName(s.name) && packerSeen.insert(s.name).second) packerSectionNames.push_back(s.name);
  }
  if (!text) text = firstExecutable;

  int64_t loadSegmentCount = 0;
  int64_t rwxSegmentCount = 0;
  for (const auto& s : segments) {
    if (s.typ != kPTLoad) continue;
    ++loadSegmentCount;
    if ((s.flags & kPFWrite) && (s.flags & kPFExecute)) ++rwxSegmentCount;
  }

  std::string buildId;
  for (const auto& s : segments) {
    if (s.typ != kPTNote) continue;
    buildId = parseBuildID(ctx, r, s.offset, s.filesz);
    if (!buildId.empty()) break;
  }

  bool upx = upxSectionName || foundInHead(bytes, "UPX!");
  bool entryInExecutable = entryIsExecutable(entry, sections, segments);
  std::vector<std::string> anomalies;
  if (rwxSegmentCount > 0) anomalies.push_back("segmento PT_LOAD con escritura y ejecución");
  if (executableStack) anomalies.push_back("pila ejecutable (PT_GNU_STACK con PF_X)");
  if (!entryInExecutable) anomalies.push_back("punto de entrada fuera de secciones ejecutables");
  if (upx) anomalies.push_back("posible binario UPX");

  std::vector<std::string> packerNames = packerSectionNames;
  if (packerNames.empty() && upx) packerNames.push_back("UPX");
  Fact packer = Fact::object();
  packer.set("suspected", !packerSectionNames.empty() || upx);
  packer.set("names", Fact::texts(packerNames));
  packer.set("suspiciousSectionNames", Fact::texts(packerSectionNames));

  bool hasInterpreter = interpreter.isString() && !interpreter.asString().empty();
  Fact g = Fact::object();
  g.set("format", "elf");
  g.set("ok", warnings.empty());
  g.set("bits", l.is64 ? 64 : 32);
  g.set("littleEndian", elfData == 1);
  g.set("type", type);
  g.set("typeName", nameOr0x(elfTypeNames, type));
  g.set("machine", machine);
  g.set("machineName", nameOr0x(elfMachineNames, machine));
  g.set("version", version);
  g.set("entry", entry);
  g.set("flags", flags);
  g.set("ehsize", ehsize);
  g.set("phentsize", phentsize);
  g.set("phnum", phnum);
  g.set("shentsize", shentsize);
  g.set("shnum", shnum);
  g.set("shstrndx", shstrndx);
  g.set("interpreter", std::move(interpreter));
  g.set("static", !dynamic.found && !hasInterpreter);
  g.set("pie", type == 3);
  g.set("programHeaders", Fact(std::move(segmentFacts)));
  g.set("loadSegmentCount", loadSegmentCount);
  g.set("rwxSegmentCount", rwxSegmentCount);
  g.set("executableStack", executableStack);
  g.set("sections", Fact(std::move(sectionFacts)));
  g.set("sectionCount", static_cast<int64_t>(sections.size()));
  g.set("rwxSectionCount", rwxSectionCount);
  g.set("textSectionName", text ? Fact(text->name) : Fact());
  g.set("textSectionEntropy", text ? text->entropy : 0.0);
  g.set("maxSectionEntropy", maxSectionEntropy);
  g.set("needed", Fact::texts(dynamic.needed));
  g.set("buildId", buildId.empty() ? Fact() : Fact(buildId));
  g.set("stripped", stripped);
  g.set("signed", false);
  g.set("signatureVerified", false);
  g.set("upx", upx);
  g.set("packer", std::move(packer));
  g.set("entryInExecutable", entryInExecutable);
  g.set("anomalies", Fact::texts(anomalies));
  g.set("warnings", Fact::texts(warnings));
  g.set("parseWarnings", Fact::texts(warnings));
  return g;
}

}  // namespace engine
