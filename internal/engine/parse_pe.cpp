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

constexpr int64_t kMinPESize = 64;
constexpr int64_t kCOFFHeaderEnd = 24;  // "PE\0\0" and the COFF header, from e_lfanew
constexpr int64_t kMinOptionalHeader = 96;
constexpr int64_t kDocumentedMaxSections = 96;
constexpr size_t kMaxWarnings = 32;
constexpr int64_t kYear1990 = 631152000;
constexpr int64_t kClockSlackSeconds = 24 * 60 * 60;
constexpr uint16_t kMagicPE32 = 0x10B;
constexpr uint16_t kMagicPE32Plus = 0x20B;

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

constexpr std::array<const char*, kPEDirectoryCount> peDirectoryNames = {
    "export",    "import", "resource",   "exception",   "security", "reloc",       "debug", "architecture",
    "globalptr", "tls",    "loadconfig", "boundimport", "iat",      "delayimport", "clr",   "reserved",
};

bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

// The instant in UTC as 1990-01-01T00:00:00.000Z.
std::string utcMillisText(uint32_t seconds) {
  std::time_t t = seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

bool timestampIsAnomalous(uint32_t stamp, int64_t nowSeconds) {
  return stamp == 0 || stamp == 0xFFFFFFFF || stamp < kYear1990 || stamp > nowSeconds + kClockSlackSeconds;
}

// The entry point lies in an executable section, or is 0 (no entry, as in resource-only DLLs).
bool entryIsExecutable(const std::vector<peSection>& sections, int64_t entry) {
  for (const auto& s : sections)
    if (s.executable && s.virtualAddress <= entry && entry < s.virtualAddress + std::max(s.virtualSize, s.rawSize))
      return true;
  return entry == 0;
}

bool richMarkerInStub(std::string_view bytes, int64_t lfanew) {
  int64_t end = std::min<int64_t>(lfanew, static_cast<int64_t>(bytes.size()));
  if (end <= kMinPESize) return false;
  return bytes.substr(kMinPESize, static_cast<size_t>(end - kMinPESize)).find("Rich") != std::string_view::npos;
}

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

}  // namespace

int64_t peRVAToOffset(int64_t rva, int64_t sizeOfHeaders, const std::vector<peSection>& sections, int64_t length) {
  if (rva < 0) return -1;
  if (rva < sizeOfHeaders) return rva < length ? rva : -1;
  for (const auto& s : sections) {
    if (s.virtualAddress <= rva && rva < s.virtualAddress + std::max(s.virtualSize, s.rawSize)) {
      int64_t offset = rva - s.virtualAddress + s.rawPointer;
      return offset >= 0 && offset < length ? offset : -1;
    }
  }
  return -1;
}

int64_t peImage::rvaToOffset(int64_t rva) const { return peRVAToOffset(rva, sizeOfHeaders, sections, length()); }

Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection) {
  return parsePE(ctx, bytes, maxSection, std::chrono::system_clock::now());
}

Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection,
             std::chrono::system_clock::time_point now) {
  peImage image{bytes, reader(bytes, false, "pe")};
  const reader& r = image.r;
  if (image.length() < kMinPESize) throw parseError("Archivo demasiado pequeño para ser PE.");
  int64_t lfanew = r.u32(0x3C);
  if (lfanew < kMinPESize || lfanew + kCOFFHeaderEnd > image.length()) throw parseError("e_lfanew fuera de rango.");
  if (r.slice(lfanew, 4) != std::string_view("PE\0\0", 4)) throw parseError("Firma PE ausente.");

  int64_t coff = lfanew + 4;
  uint16_t machine = r.u16(coff);
  uint16_t numberOfSections = r.u16(coff + 2);
  uint32_t timeDateStamp = r.u32(coff + 4);
  uint32_t pointerToSymbolTable = r.u32(coff + 8);
  uint32_t numberOfSymbols = r.u32(coff + 12);
  uint16_t sizeOfOptionalHeader = r.u16(coff + 16);
  uint16_t characteristics = r.u16(coff + 18);
  if (numberOfSections > kDocumentedMaxSections)
    image.warnings.push_back("NumberOfSections=" + std::to_string(numberOfSections) +
                             " supera el límite documentado de 96.");
  if (sizeOfOptionalHeader < kMinOptionalHeader || lfanew + kCOFFHeaderEnd + sizeOfOptionalHeader > image.length())
    throw parseError("Cabecera opcional truncada.");

  int64_t opt = lfanew + kCOFFHeaderEnd;
  uint16_t magic = r.u16(opt);
  image.pe32plus = magic == kMagicPE32Plus;
  if (magic != kMagicPE32 && magic != kMagicPE32Plus)
    image.warnings.push_back("Magic opcional desconocido " + fmt::format("0x{:x}", magic) + ".");
  uint32_t entryPoint = r.u32(opt + 16);
  image.imageBase = image.pe32plus ? r.u64(opt + 24) : r.u32(opt + 28);
  uint32_t sectionAlignment = r.u32(opt + 32);
  uint32_t fileAlignment = r.u32(opt + 36);
  uint32_t sizeOfImage = r.u32(opt + 56);
  image.sizeOfHeaders = r.u32(opt + 60);
  uint32_t checksum = r.u32(opt + 64);
  uint16_t subsystem = r.u16(opt + 68);
  uint16_t dllCharacteristics = r.u16(opt + 70);
  uint32_t numberOfRvaAndSizes = r.u32(opt + (image.pe32plus ? 108 : 92));

  int64_t directoryStart = image.pe32plus ? 112 : 96;
  int64_t fit = std::max<int64_t>(0, (sizeOfOptionalHeader - directoryStart) / 8);
  int64_t directoryCount = std::min<int64_t>({fit, numberOfRvaAndSizes, kPEDirectoryCount});
  FactList directories;
  for (int64_t i = 0; i < directoryCount; ++i) {
    int64_t at = opt + directoryStart + 8 * i;
    peDirectory d{r.u32(at), r.u32(at + 4)};
    image.directories[static_cast<size_t>(i)] = d;
    Fact entry = Fact::object();
    entry.set("name", peDirectoryNames[static_cast<size_t>(i)]);
    entry.set("rva", d.rva);
    entry.set("size", d.size);
    directories.push_back(std::move(entry));
  }

  FactList sectionFacts = peReadSections(image, opt + sizeOfOptionalHeader, numberOfSections, maxSection);
  const std::vector<peSection>& sections = image.sections;

  std::vector<std::string> anomalies;
  if (sections.empty()) anomalies.push_back("sin secciones");
  if (image.sizeOfHeaders == 0 || image.sizeOfHeaders > image.length()) anomalies.push_back("SizeOfHeaders inválido");
  if (!isPowerOfTwo(sectionAlignment)) anomalies.push_back("SectionAlignment no es potencia de dos");
  if (!isPowerOfTwo(fileAlignment)) anomalies.push_back("FileAlignment no es potencia de dos");

  peImports imports = peReadImports(ctx, image);
  std::vector<std::string> exports = peReadExports(image);
  peCertificate certificate = peReadCertificate(image);
  Fact overlay = peOverlay(image, certificate);

  int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  bool timestampAnomaly = timestampIsAnomalous(timeDateStamp, nowSeconds);

  bool entryInExecutable = entryIsExecutable(sections, entryPoint);
  if (!entryInExecutable) anomalies.push_back("punto de entrada fuera de secciones ejecutables");

  std::vector<std::string> packerNames;
  std::vector<std::string> suspiciousSectionNames;
  for (const auto& s : sections) {
    if (s.packer.empty()) continue;
    suspiciousSectionNames.push_back(s.name);
    if (std::find(packerNames.begin(), packerNames.end(), s.packer) == packerNames.end())
      packerNames.push_back(s.packer);
  }
  bool upxMarker = foundInHead(bytes, "UPX!") || foundInHead(bytes, "UPX0") || foundInHead(bytes, "UPX1");
  if (upxMarker && std::find(packerNames.begin(), packerNames.end(), "UPX") == packerNames.end())
    packerNames.push_back("UPX");

  std::vector<std::string> suspiciousImports = peSuspiciousImportsIn(imports.functions);

  double maxSectionEntropy = 0;
  int64_t exeSectionCount = 0;
  int64_t rwxSectionCount = 0;
  for (const auto& s : sections) {
    maxSectionEntropy = std::max(maxSectionEntropy, s.entropy);
    exeSectionCount += s.executable;
    rwxSectionCount += s.executable && s.writable;
  }
  const peSection* text = textSection(sections);

  std::vector<int64_t> tlsCallbacks = peReadTLSCallbacks(image);
  if (!tlsCallbacks.empty()) anomalies.push_back("TLS callbacks presentes");

  if (image.warnings.size() > kMaxWarnings) image.warnings.resize(kMaxWarnings);

  Fact packer = Fact::object();
  packer.set("suspected", !packerNames.empty());
  packer.set("names", Fact::texts(packerNames));
  packer.set("suspiciousSectionNames", Fact::texts(suspiciousSectionNames));

  auto dirSize = [&](peDir d) { return image.directory(d).size; };
  Fact g = Fact::object();
  g.set("format", "pe");
  g.set("ok", image.warnings.empty());
  g.set("bits", image.pe32plus ? 64 : 32);
  g.set("magic", fmt::format("0x{:x}", magic));
  g.set("machine", machine);
  g.set("machineName", nameOr(peMachineNames, machine, fmt::format("0x{:x}", machine)));
  g.set("timestamp", timeDateStamp);
  g.set("timestampDate",
        timeDateStamp != 0 && timeDateStamp != 0xFFFFFFFF ? Fact(utcMillisText(timeDateStamp)) : Fact());
  g.set("timestampAnomaly", timestampAnomaly);
  g.set("characteristics", characteristics);
  g.set("isDll", (characteristics & 0x2000) != 0);
  g.set("isExe", (characteristics & 0x0002) != 0 && (characteristics & 0x2000) == 0);
  g.set("isDotNet", dirSize(peDir::clr) > 0);
  g.set("tlsCallbackCount", static_cast<int64_t>(tlsCallbacks.size()));
  g.set("tlsCallbacks", intList(tlsCallbacks));
  g.set("subsystem", subsystem);
  g.set("subsystemName", nameOr(peSubsystemNames, subsystem, "unknown-" + std::to_string(subsystem)));
  g.set("dllCharacteristics", dllCharacteristics);
  g.set("aslr", (dllCharacteristics & 0x40) != 0);
  g.set("dep", (dllCharacteristics & 0x100) != 0);
  g.set("cfg", (dllCharacteristics & 0x4000) != 0);
  g.set("highEntropyVa", (dllCharacteristics & 0x20) != 0);
  g.set("entryPoint", entryPoint);
  g.set("entryInExecutable", entryInExecutable);
  g.set("imageBase", image.imageBase);
  g.set("sectionAlignment", sectionAlignment);
  g.set("fileAlignment", fileAlignment);
  g.set("sizeOfImage", sizeOfImage);
  g.set("sizeOfHeaders", image.sizeOfHeaders);
  g.set("checksum", checksum);
  g.set("numberOfRvaAndSizes", numberOfRvaAndSizes);
  g.set("directories", Fact(std::move(directories)));
  g.set("sectionCount", static_cast<int64_t>(sections.size()));
  g.set("sections", Fact(std::move(sectionFacts)));
  g.set("maxSectionEntropy", maxSectionEntropy);
  g.set("textSectionEntropy", text ? text->entropy : 0.0);
  g.set("textSectionName", text ? Fact(text->name) : Fact());
  g.set("exeSectionCount", exeSectionCount);
  g.set("rwxSectionCount", rwxSectionCount);
  g.set("wxSectionCount", rwxSectionCount);
  g.set("imports", Fact(std::move(imports.records)));
  g.set("importedDlls", Fact::texts(imports.dlls));
  g.set("importedFunctions", Fact::texts(imports.functions));
  g.set("importCount", imports.functionCount);
  g.set("suspiciousImportCount", static_cast<int64_t>(suspiciousImports.size()));
  g.set("suspiciousImports", Fact::texts(suspiciousImports));
  g.set("exports", Fact::texts(exports));
  g.set("exportCount", static_cast<int64_t>(exports.size()));
  g.set("hasTls", dirSize(peDir::tls) > 0);
  g.set("hasResources", dirSize(peDir::resource) > 0);
  g.set("hasDebug", dirSize(peDir::debug) > 0);
  g.set("hasRelocations", dirSize(peDir::reloc) > 0);
  g.set("signed", certificate.present);
  g.set("certificateSize", certificate.size);
  g.set("signatureVerified", false);
  g.set("overlay", std::move(overlay));
  g.set("richHeader", richMarkerInStub(bytes, lfanew));
  g.set("packer", std::move(packer));
  g.set("suspiciousSectionNames", Fact::texts(suspiciousSectionNames));
  g.set("debugSymbols", pointerToSymbolTable > 0 && numberOfSymbols > 0);
  g.set("anomalies", Fact::texts(anomalies));
  g.set("warnings", Fact::texts(image.warnings));
  g.set("parseWarnings", Fact::texts(image.warnings));
  return g;
}

}  // namespace engine
