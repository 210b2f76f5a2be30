// The frame of the PE parser: headers, directories, the order of the steps
// and the assembly of the `pe` group.
#include "internal/engine/parse_pe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/engine/parse_error.h"
#include "internal/engine/parse_pe_elf_shared.h"
#include "internal/engine/parse_pe_image.h"

namespace engine {
namespace {

// The size of the DOS header, whose last field at 0x3C is e_lfanew. It is also the lowest e_lfanew
// accepted and the place where the search for the Rich marker starts.
constexpr int64_t kMinPESize = 64;
constexpr int64_t kCOFFHeaderEnd = 24;  // "PE\0\0" and the COFF header, from e_lfanew
// The fixed fields of a PE32 optional header, up to its directories. For PE32+ they take 112
// bytes; readDirectories handles sizes in between by finding no room for directories.
constexpr int64_t kMinOptionalHeader = 96;
// Going over this limit only adds a warning; it does not stop the parse.
constexpr int64_t kDocumentedMaxSections = 96;
constexpr size_t kMaxWarnings = 32;
// 1990-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kYear1990 = 631152000;
constexpr int64_t kClockSlackSeconds = 24 * 60 * 60;
constexpr uint16_t kMagicPE32 = 0x10B;
constexpr uint16_t kMagicPE32Plus = 0x20B;

// COFF Characteristics bits.
constexpr uint16_t kImageFileExecutable = 0x0002;
// A DLL also carries the executable bit above, so isExe has to test both.
constexpr uint16_t kImageFileDll = 0x2000;
// Optional-header DllCharacteristics bits.
constexpr uint16_t kDllHighEntropyVA = 0x0020;
constexpr uint16_t kDllDynamicBase = 0x0040;
constexpr uint16_t kDllNXCompat = 0x0100;
constexpr uint16_t kDllGuardCF = 0x4000;

// Machines not listed here are reported by their hexadecimal number.
const std::unordered_map<uint32_t, std::string> peMachineNames = {
    {0x14C, "i386"},         {0x8664, "amd64"},       {0x1C0, "arm"},      {0xAA64, "arm64"},
    {0x1C4, "armnt"},        {0x200, "ia64"},         {0x5032, "riscv32"}, {0x5064, "riscv64"},
    {0x6232, "loongarch32"}, {0x6264, "loongarch64"}, {0, "unknown"},
};

const std::unordered_map<uint32_t, std::string> peSubsystemNames = {
    {1, "native"},           {2, "windows-gui"},         {3, "windows-cui"}, {5, "os2-cui"},
    {7, "posix-cui"},        {8, "native-windows"},      {9, "windows-ce"},  {10, "efi-application"},
    {11, "efi-boot-driver"}, {12, "efi-runtime-driver"}, {13, "efi-rom"},    {14, "xbox"},
    {16, "windows-boot"},
};

// The position is the directory's index in the optional header, so the order must not change.
constexpr std::array<const char*, kPEDirectoryCount> peDirectoryNames = {
    "export",    "import", "resource",   "exception",   "security", "reloc",       "debug", "architecture",
    "globalptr", "tls",    "loadconfig", "boundimport", "iat",      "delayimport", "clr",   "reserved",
};

// Zero has to be ruled out first, as 0 & -1 is 0 too. For 0x1000 the test gives 0x1000 & 0xFFF =
// 0, for 0x1800 it gives 0x1800 & 0x17FF = 0x1000.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The instant in UTC as 1990-01-01T00:00:00.000Z.
std::string utcMillisText(uint32_t seconds) {
  // The whole unsigned range is taken as seconds after 1970, so stamps above 0x7FFFFFFF become
  // dates after January 2038 and not dates before 1970.
  std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A stamp up to 24 hours ahead of nowSeconds still passes; one second more does not. The time
// comes in as an argument, so the answer depends on nothing else.
bool timestampIsAnomalous(uint32_t stamp, int64_t nowSeconds) {
  return stamp == 0 || stamp == 0xFFFFFFFF || stamp < kYear1990 || stamp > nowSeconds + kClockSlackSeconds;
}

// The entry point lies in an executable section, or is 0 (no entry, as in resource-only DLLs).
bool entryIsExecutable(const std::vector<peSection>& sections, int64_t entry) {
  // A section extends over the larger of its virtual and raw size, end excluded, the same extent
  // peRVAToOffset uses. With address 0x1000, virtual size 0x200 and raw size 0x400, an entry of
  // 0x13FF is inside and 0x1400 is not.
  for (const auto& s : sections)
    if (s.executable && s.virtualAddress <= entry && entry < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
      return true;
  return entry == 0;
}

bool richMarkerInStub(std::string_view bytes, int64_t lfanew) {
  // The marker is sought only between the DOS header and the PE signature, so "Rich" elsewhere in
  // the file does not count. With e_lfanew at 64 there is nothing in between and the answer is
  // false.
  int64_t end = std::min<int64_t>(lfanew, static_cast<int64_t>(bytes.size()));
  if (end <= kMinPESize) return false;
  return bytes.substr(kMinPESize, static_cast<size_t>(end - kMinPESize)).find("Rich") != std::string_view::npos;
}

// The name wins over the flag: a .text section is taken, in any letter case, even if an executable
// one precedes it. The pointer goes into the vector given, so that must outlive it unchanged;
// nullptr means neither kind exists.
const peSection* textSection(const std::vector<peSection>& sections) {
  for (const auto& s : sections)
    if (base::ToLower(s.name) == ".text") return &s;
  for (const auto& s : sections)
    if (s.executable) return &s;
  return nullptr;
}

template <class Map>
std::string nameOr(const Map& names, uint32_t key, std::string fallback) {
  auto it = names.find(key);
  return it == names.end() ? fallback : it->second;
}

Fact intList(const std::vector<int64_t>& items) {
  FactList l(items.begin(), items.end());
  return Fact(std::move(l));
}

// The COFF and optional-header fields the group reports.
struct peHeaders {
  // Kept in 64 bits so that the range checks cannot wrap: in 32 bits 0xFFFFFFF0 + 24 would come
  // out as 8 and pass for a small offset.
  int64_t lfanew = 0;
  uint16_t machine = 0;
  uint16_t numberOfSections = 0;
  uint32_t timeDateStamp = 0;
  uint32_t pointerToSymbolTable = 0;
  uint32_t numberOfSymbols = 0;
  uint16_t sizeOfOptionalHeader = 0;
  uint16_t characteristics = 0;
  int64_t optionalHeader = 0;  // its file offset
  uint16_t magic = 0;
  uint32_t entryPoint = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t checksum = 0;
  uint16_t subsystem = 0;
  uint16_t dllCharacteristics = 0;
  // The count the file claims, which may exceed what is there; readDirectories limits it before
  // use.
  uint32_t numberOfRvaAndSizes = 0;
};

// Reads the DOS stub's pointer, the COFF header and the optional header into
// h and image (bitness, image base, header size); throws parseError where no
// PE image can be read.
peHeaders readHeaders(peImage& image) {
  const reader& r = image.r;
  peHeaders h;
  // Must come before the read at 0x3C, whose four bytes end exactly at offset 64.
  if (image.length() < kMinPESize) throw parseError("Archivo demasiado pequeño para ser PE.");
  h.lfanew = r.u32(0x3C);
  if (h.lfanew < kMinPESize || h.lfanew + kCOFFHeaderEnd > image.length()) throw parseError("e_lfanew fuera de rango.");
  // The view is given its length because the signature holds two NUL bytes, which a plain literal
  // would lose.
  if (r.slice(h.lfanew, 4) != std::string_view("PE\0\0", 4)) throw parseError("Firma PE ausente.");

  int64_t coff = h.lfanew + 4;
  h.machine = r.u16(coff);
  h.numberOfSections = r.u16(coff + 2);
  h.timeDateStamp = r.u32(coff + 4);
  h.pointerToSymbolTable = r.u32(coff + 8);
  h.numberOfSymbols = r.u32(coff + 12);
  h.sizeOfOptionalHeader = r.u16(coff + 16);
  h.characteristics = r.u16(coff + 18);
  // Too many sections are reported and the parse goes on; the warning makes ok false in the group.
  if (h.numberOfSections > kDocumentedMaxSections)
    image.warnings.push_back("NumberOfSections=" + std::to_string(h.numberOfSections) +
                             " supera el límite documentado de 96.");
  // Both ends are checked before any optional field is read. With e_lfanew 0x80 and a size of 224,
  // the file must have at least 128 + 24 + 224 = 376 bytes.
  if (h.sizeOfOptionalHeader < kMinOptionalHeader || h.lfanew + kCOFFHeaderEnd + h.sizeOfOptionalHeader > image.length())
    throw parseError("Cabecera opcional truncada.");

  int64_t opt = h.optionalHeader = h.lfanew + kCOFFHeaderEnd;
  h.magic = r.u16(opt);
  // Any magic other than 0x20B is read with the PE32 layout, including an unknown one, which only
  // draws a warning. This has to be settled before the fields whose place depends on it.
  image.pe32plus = h.magic == kMagicPE32Plus;
  if (h.magic != kMagicPE32 && h.magic != kMagicPE32Plus)
    image.warnings.push_back("Magic opcional desconocido " + fmt::format("0x{:x}", h.magic) + ".");
  h.entryPoint = r.u32(opt + 16);
  // PE32 has one more 32-bit field before the image base, which puts it at 28; PE32+ drops that
  // field and widens the base to 64 bits at 24. The fields from 32 to 70 lie at the same offsets
  // in both.
  image.imageBase = image.pe32plus ? r.u64(opt + 24) : r.u32(opt + 28);
  h.sectionAlignment = r.u32(opt + 32);
  h.fileAlignment = r.u32(opt + 36);
  h.sizeOfImage = r.u32(opt + 56);
  image.sizeOfHeaders = r.u32(opt + 60);
  h.checksum = r.u32(opt + 64);
  h.subsystem = r.u16(opt + 68);
  h.dllCharacteristics = r.u16(opt + 70);
  // Four stack and heap sizes come before this count, each 8 bytes in PE32+ instead of 4, so it
  // lies 16 bytes further on.
  h.numberOfRvaAndSizes = r.u32(opt + (image.pe32plus ? 108 : 92));
  return h;
}

// Reads the data directories that both the optional header's size and its
// count allow into image, and returns their facts.
FactList readDirectories(peImage& image, const peHeaders& h) {
  int64_t directoryStart = image.pe32plus ? 112 : 96;
  // A PE32 header of 224 bytes has room for (224 - 96) / 8 = 16 directories, as has a PE32+ header
  // of 240. A PE32+ header of 96 bytes gives -2, which becomes 0.
  int64_t fit = std::max<int64_t>(0, (h.sizeOfOptionalHeader - directoryStart) / 8);
  // The smallest of the three wins, so neither a large claimed count nor a large header can index
  // past the 16 names and slots.
  int64_t directoryCount = std::min<int64_t>({fit, h.numberOfRvaAndSizes, kPEDirectoryCount});
  FactList directories;
  for (int64_t i = 0; i < directoryCount; ++i) {
    int64_t at = h.optionalHeader + directoryStart + 8 * i;
    peDirectory d{image.r.u32(at), image.r.u32(at + 4)};
    image.directories[static_cast<size_t>(i)] = d;
    Fact entry = Fact::object();
    entry.set("name", peDirectoryNames[static_cast<size_t>(i)]);
    entry.set("rva", d.rva);
    entry.set("size", d.size);
    directories.push_back(std::move(entry));
  }
  return directories;
}

// What the headers alone show to be wrong, in the group's order.
std::vector<std::string> headerAnomalies(const peImage& image, const peHeaders& h) {
  std::vector<std::string> anomalies;
  // Depends on the section table having been read into the image, so it must run after
  // peReadSections.
  if (image.sections.empty()) anomalies.push_back("sin secciones");
  if (image.sizeOfHeaders == 0 || image.sizeOfHeaders > image.length()) anomalies.push_back("SizeOfHeaders inválido");
  // An alignment of 0 is reported here as well.
  if (!isPowerOfTwo(h.sectionAlignment)) anomalies.push_back("SectionAlignment no es potencia de dos");
  if (!isPowerOfTwo(h.fileAlignment)) anomalies.push_back("FileAlignment no es potencia de dos");
  return anomalies;
}

// Packers named by section names or by UPX's markers in the first bytes.
struct pePackers {
  std::vector<std::string> names;
  std::vector<std::string> suspiciousSectionNames;
};

// Packers are listed once each, in the order first met, while suspicious section names are kept
// one per section. Two sections attributed to the same packer give two names and one packer.
pePackers findPackers(std::string_view bytes, const std::vector<peSection>& sections) {
  pePackers p;
  for (const auto& s : sections) {
    if (s.packer.empty()) continue;
    p.suspiciousSectionNames.push_back(s.name);
    if (std::find(p.names.begin(), p.names.end(), s.packer) == p.names.end()) p.names.push_back(s.packer);
  }
  // Finds UPX even when its sections have been renamed. The packer is then listed without any
  // suspicious section name.
  bool upxMarker = foundInHead(bytes, "UPX!") || foundInHead(bytes, "UPX0") || foundInHead(bytes, "UPX1");
  if (upxMarker && std::find(p.names.begin(), p.names.end(), "UPX") == p.names.end()) p.names.push_back("UPX");
  return p;
}

struct peSectionTotals {
  double maxEntropy = 0;
  int64_t executable = 0;
  int64_t writableExecutable = 0;
};

peSectionTotals sectionTotals(const std::vector<peSection>& sections) {
  peSectionTotals t;
  for (const auto& s : sections) {
    t.maxEntropy = std::max(t.maxEntropy, s.entropy);
    // The flags add as 0 or 1. The second count is a subset of the first, and without sections all
    // totals stay 0.
    t.executable += s.executable;
    t.writableExecutable += s.executable && s.writable;
  }
  return t;
}

// Everything read from the image, ready to be set in the group.
struct peFindings {
  peHeaders headers;
  FactList directories;
  FactList sections;
  std::vector<std::string> anomalies;
  peImports imports;
  std::vector<std::string> exports;
  peCertificate certificate;
  Fact overlay;
  bool timestampAnomaly = false;
  bool entryInExecutable = false;
  pePackers packers;
  std::vector<std::string> suspiciousImports;
  peSectionTotals totals;
  std::vector<int64_t> tlsCallbacks;
};

// Takes the findings by value and moves the larger lists out of them, so each of those can be set
// only once. The sections are therefore looked up in the image and not in f.
Fact buildGroup(const peImage& image, std::string_view bytes, peFindings f) {
  const peHeaders& h = f.headers;
  const std::vector<peSection>& sections = image.sections;
  const peSection* text = textSection(sections);
  Fact packer = Fact::object();
  packer.set("suspected", !f.packers.names.empty());
  packer.set("names", Fact::texts(f.packers.names));
  packer.set("suspiciousSectionNames", Fact::texts(f.packers.suspiciousSectionNames));

  auto dirSize = [&](peDir d) { return image.directory(d).size; };
  const bool isDll = (h.characteristics & kImageFileDll) != 0;
  Fact g = Fact::object();
  g.set("format", "pe");
  // Means that no reader raised a warning. Anomalies do not affect it, and a file that cannot be
  // read as PE never gets here because readHeaders throws.
  g.set("ok", image.warnings.empty());
  g.set("bits", image.pe32plus ? 64 : 32);
  g.set("magic", fmt::format("0x{:x}", h.magic));
  g.set("machine", h.machine);
  g.set("machineName", nameOr(peMachineNames, h.machine, fmt::format("0x{:x}", h.machine)));
  g.set("timestamp", h.timeDateStamp);
  // 0 and 0xFFFFFFFF are treated as no date and give an empty Fact; other anomalous stamps still
  // get their date.
  g.set("timestampDate",
        h.timeDateStamp != 0 && h.timeDateStamp != 0xFFFFFFFF ? Fact(utcMillisText(h.timeDateStamp)) : Fact());
  g.set("timestampAnomaly", f.timestampAnomaly);
  g.set("characteristics", h.characteristics);
  g.set("isDll", isDll);
  g.set("isExe", (h.characteristics & kImageFileExecutable) != 0 && !isDll);
  // Like the has... members below, this asks only whether the directory has a size, not whether
  // its content could be read.
  g.set("isDotNet", dirSize(peDir::kCLR) > 0);
  g.set("tlsCallbackCount", static_cast<int64_t>(f.tlsCallbacks.size()));
  g.set("tlsCallbacks", intList(f.tlsCallbacks));
  g.set("subsystem", h.subsystem);
  g.set("subsystemName", nameOr(peSubsystemNames, h.subsystem, "unknown-" + std::to_string(h.subsystem)));
  g.set("dllCharacteristics", h.dllCharacteristics);
  g.set("aslr", (h.dllCharacteristics & kDllDynamicBase) != 0);
  g.set("dep", (h.dllCharacteristics & kDllNXCompat) != 0);
  g.set("cfg", (h.dllCharacteristics & kDllGuardCF) != 0);
  g.set("highEntropyVa", (h.dllCharacteristics & kDllHighEntropyVA) != 0);
  g.set("entryPoint", h.entryPoint);
  g.set("entryInExecutable", f.entryInExecutable);
  g.set("imageBase", image.imageBase);
  g.set("sectionAlignment", h.sectionAlignment);
  g.set("fileAlignment", h.fileAlignment);
  g.set("sizeOfImage", h.sizeOfImage);
  g.set("sizeOfHeaders", image.sizeOfHeaders);
  g.set("checksum", h.checksum);
  g.set("numberOfRvaAndSizes", h.numberOfRvaAndSizes);
  g.set("directories", Fact(std::move(f.directories)));
  g.set("sectionCount", static_cast<int64_t>(sections.size()));
  g.set("sections", Fact(std::move(f.sections)));
  g.set("maxSectionEntropy", f.totals.maxEntropy);
  // Without a text section the entropy is 0.0, the same as for one filled with a single byte
  // value; textSectionName tells the two apart, being empty only in the first case.
  g.set("textSectionEntropy", text ? text->entropy : 0.0);
  g.set("textSectionName", text ? Fact(text->name) : Fact());
  g.set("exeSectionCount", f.totals.executable);
  g.set("rwxSectionCount", f.totals.writableExecutable);
  g.set("wxSectionCount", f.totals.writableExecutable);
  g.set("imports", Fact(std::move(f.imports.records)));
  g.set("importedDlls", Fact::texts(f.imports.dlls));
  g.set("importedFunctions", Fact::texts(f.imports.functions));
  g.set("importCount", f.imports.functionCount);
  g.set("suspiciousImportCount", static_cast<int64_t>(f.suspiciousImports.size()));
  g.set("suspiciousImports", Fact::texts(f.suspiciousImports));
  g.set("exports", Fact::texts(f.exports));
  g.set("exportCount", static_cast<int64_t>(f.exports.size()));
  g.set("hasTls", dirSize(peDir::kTLS) > 0);
  g.set("hasResources", dirSize(peDir::kResource) > 0);
  g.set("hasDebug", dirSize(peDir::kDebug) > 0);
  g.set("hasRelocations", dirSize(peDir::kReloc) > 0);
  g.set("signed", f.certificate.present);
  g.set("certificateSize", f.certificate.size);
  // A constant: the certificate's presence and size are reported, but no signature is checked
  // here.
  g.set("signatureVerified", false);
  g.set("overlay", std::move(f.overlay));
  g.set("richHeader", richMarkerInStub(bytes, h.lfanew));
  g.set("packer", std::move(packer));
  g.set("suspiciousSectionNames", Fact::texts(f.packers.suspiciousSectionNames));
  // Both are required, so a pointer without symbols or a count without a table does not qualify.
  g.set("debugSymbols", h.pointerToSymbolTable > 0 && h.numberOfSymbols > 0);
  g.set("anomalies", Fact::texts(f.anomalies));
  g.set("warnings", Fact::texts(image.warnings));
  // The same list under a second key; both are set after parsePE has cut it to its maximum.
  g.set("parseWarnings", Fact::texts(image.warnings));
  return g;
}

}  // namespace

// Returns -1 for an address that maps to no byte of the file. Addresses within the headers are
// their own offsets and never reach the section search, so a section overlapping the headers does
// not change them.
int64_t peRVAToOffset(int64_t rva, int64_t sizeOfHeaders, const std::vector<peSection>& sections, int64_t length) {
  if (rva < 0) return -1;
  if (rva < sizeOfHeaders) return rva < length ? rva : -1;
  for (const auto& s : sections) {
    if (s.virtualAddress <= rva && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize)) {
      // With a section at 0x1000 whose raw data starts at 0x400, address 0x1234 gives 0x234 +
      // 0x400 = 0x634. The first section covering the address decides; if its offset falls outside
      // the file, later sections are not tried.
      int64_t offset = rva - s.virtualAddress + s.rawPointer;
      return offset >= 0 && offset < length ? offset : -1;
    }
  }
  return -1;
}

int64_t peImage::rvaToOffset(int64_t rva) const { return peRVAToOffset(rva, sizeOfHeaders, sections, length()); }

// Supplies the clock. The other overload takes the time as an argument, and only the check of the
// timestamp depends on it.
Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection) {
  return parsePE(ctx, bytes, maxSection, std::chrono::system_clock::now());
}

Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection,
             std::chrono::system_clock::time_point now) {
  peImage image{bytes, reader(bytes, false, "pe")};
  image.counts = ctx.counts;
  peFindings f;
  // First of all steps, since it throws on unusable input and sets the bitness and header size
  // that the later ones need.
  f.headers = readHeaders(image);
  const peHeaders& h = f.headers;
  f.directories = readDirectories(image, h);
  // The section table starts where the optional header ends by its declared size, not by the usual
  // size of its format. The address mapping works only once the sections are in the image.
  f.sections = peReadSections(image, h.optionalHeader + h.sizeOfOptionalHeader, h.numberOfSections, maxSection);
  f.anomalies = headerAnomalies(image, h);

  // The readers run in this order: each may add to image.warnings.
  f.imports = peReadImports(ctx, image);
  f.exports = peReadExports(image);
  f.certificate = peReadCertificate(image);
  // Comes after the certificate because it is worked out from it.
  f.overlay = peOverlay(image, f.certificate);

  int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  f.timestampAnomaly = timestampIsAnomalous(h.timeDateStamp, nowSeconds);
  f.entryInExecutable = entryIsExecutable(image.sections, h.entryPoint);
  if (!f.entryInExecutable) f.anomalies.push_back("punto de entrada fuera de secciones ejecutables");
  f.packers = findPackers(bytes, image.sections);
  f.suspiciousImports = peSuspiciousImportsIn(f.imports.functions);
  f.totals = sectionTotals(image.sections);
  f.tlsCallbacks = peReadTLSCallbacks(image);
  if (!f.tlsCallbacks.empty()) f.anomalies.push_back("TLS callbacks presentes");

  // Cut only after the last reader has run, keeping the earliest 32. The list cannot become empty
  // this way, so ok still comes out false.
  if (image.warnings.size() > kMaxWarnings) image.warnings.resize(kMaxWarnings);
  return buildGroup(image, bytes, std::move(f));
}

}  // namespace engine
