/*
 * Turns a Mach-O image into a facts object by walking its load commands once and then drawing
 * conclusions from what they said. Universal files are recognised by their first four bytes and
 * handed to parseFat; any other input is read as one image by parseThin. There walkCommands steps
 * through the table while handleCommand records each known command in a shared imageState.
 * Signature, imports and suspicious libraries are worked out only after the walk, because they
 * combine commands that may come in any order. A bad header raises parseError, while a damaged
 * table leaves a warning and keeps the facts gathered before it.
 */
#include "internal/engine/parse_macho.h"

#include <re2/re2.h>

#include <cstdio>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/engine/parse_macho_signature.h"
#include "internal/engine/parse_macho_segment.h"

namespace engine {
namespace {

// The size of the 32-bit header, which also covers every header field parseThin reads, the last
// being flags at +24. The 64-bit header has 4 more bytes, covered by the later check on the
// command area.
constexpr int64_t kMinImage = 28;
// Bounds the walk, since ncmds comes straight from the file.
constexpr uint32_t kMaxCommands = 4096;
constexpr int64_t kMaxCommandText = 1024;

// Load command types.
constexpr uint32_t kSegment = 0x1;
constexpr uint32_t kSymtab = 0x2;
constexpr uint32_t kLoadDylib = 0xC;
constexpr uint32_t kIdDylib = 0xD;
constexpr uint32_t kUUID = 0x1B;
constexpr uint32_t kSegment64 = 0x19;
constexpr uint32_t kCodeSignature = 0x1D;
constexpr uint32_t kEncryptionInfo = 0x21;
constexpr uint32_t kVersionMinMacOSX = 0x24;
constexpr uint32_t kDyldEnvironment = 0x27;
constexpr uint32_t kEncryptionInfo64 = 0x2C;
constexpr uint32_t kBuildVersion = 0x32;
// The top bit belongs to the type: it marks commands the loader must understand. It has to stay in
// the constant for the comparison in handleCommand to match.
constexpr uint32_t kLoadWeakDylib = 0x80000018;
constexpr uint32_t kRpath = 0x8000001C;
constexpr uint32_t kReexportDylib = 0x8000001F;
constexpr uint32_t kLoadUpwardDylib = 0x80000023;
constexpr uint32_t kMain = 0x80000028;

// Header flags and file types.
constexpr uint32_t kFlagAllowStackExecution = 0x20000;
constexpr uint32_t kFlagPIE = 0x200000;
constexpr uint32_t kFlagNoHeapExecution = 0x1000000;
constexpr uint32_t kFileExecute = 2;
constexpr uint32_t kFileDylib = 6;
constexpr uint32_t kFileBundle = 8;

// Bit 0x01000000 marks the 64-bit variant of a family, so 7 is x86 and 0x01000007 is x86_64. An
// unlisted type is shown in hex, 14 as "0xe"; the longest such text is 10 characters and fits the
// buffer.
std::string cpuName(uint32_t cputype) {
  static const std::unordered_map<uint32_t, std::string> names = {
      {7, "x86"}, {0x01000007, "x86_64"}, {12, "arm"}, {0x0100000C, "arm64"}, {18, "ppc"}, {0x01000012, "ppc64"},
  };
  if (auto it = names.find(cputype); it != names.end()) return it->second;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", cputype);
  return buf;
}

std::string fileTypeName(uint32_t filetype) {
  static const std::unordered_map<uint32_t, std::string> names = {
      {1, "object"}, {2, "execute"},  {3, "fvmlib"},     {4, "core"},  {5, "preload"},      {6, "dylib"},
      {7, "dylinker"}, {8, "bundle"}, {9, "dylib_stub"}, {10, "dsym"}, {11, "kext_bundle"}, {12, "fileset"},
  };
  if (auto it = names.find(filetype); it != names.end()) return it->second;
  return "unknown-" + std::to_string(filetype);
}

// Environment settings that make the loader inject or search libraries.
const RE2& dyldEnvironmentPattern() {
  // Matches DYLD_INSERT_LIBRARIES= and names ending in _PATH such as DYLD_LIBRARY_PATH=, but not
  // DYLD_PRINT_LIBRARIES=. The static keeps it from being compiled again for each command.
  static const RE2 pattern("^DYLD_(?:INSERT_LIBRARIES|[A-Z_]*_PATH)=");
  return pattern;
}

// Versions are packed as 16 bits of major, 8 of minor and 8 of patch: 0x000A0F02 gives "10.15.2".
std::string versionText(uint32_t v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::string hexText(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would shift to a negative index into digits for
  // bytes from 0x80 up.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// The text a command names by an offset field at +8, or none when the offset
// lies outside the command or the text is empty.
std::optional<std::string> commandText(const reader& r, int64_t cmd, int64_t cmdsize) {
  int64_t offset = r.u32(cmd + 8);
  // An offset below 8 would point into the command's own type and size fields.
  if (offset <= 7 || offset >= cmdsize) return std::nullopt;
  // The text may not run into the next command: with cmdsize 56 and offset 24, at most 32 bytes
  // are read. Long commands are capped at kMaxCommandText.
  std::string text = r.cstring(cmd + offset, std::min(cmdsize - offset, kMaxCommandText));
  if (text.empty()) return std::nullopt;
  return text;
}

// Keeps a value that was not found apart from a real zero or false: an empty optional becomes a
// default Fact.
template <class T>
Fact nullable(const std::optional<T>& v) {
  return v ? Fact(*v) : Fact();
}

// What the load-command walk of one image gathers.
struct imageState {
  std::vector<std::string> warnings;
  rangeEntropies measured;  // section entropies of this image
  sectionTables* tables = nullptr;  // those of the other images of a universal file
  Fact segments = Fact::list();
  int64_t segmentCount = 0;
  int64_t rwxSegmentCount = 0;
  std::optional<double> textSectionEntropy;
  // dylibs also holds the image's own install name; loadedDylibs leaves it out, so that only real
  // dependencies are judged by default.
  std::vector<std::string> dylibs, loadedDylibs, rpaths, dyldEnvironment;
  std::optional<std::string> installName, uuid, minOs;
  std::optional<machoSymtab> symtab;
  bool hasSignature = false;
  int64_t signatureOffset = 0, signatureSize = 0;
  bool encrypted = false;
  std::optional<int64_t> entryOffset, platform;
};

// Adds one command to s. The caller has already established that the command has at least 8 bytes
// and ends inside the image. When a type repeats, lists grow and single values take the latest
// one, except the __TEXT entropy, where the first is kept. Unknown types are passed over.
void handleCommand(const scanCtx& ctx, const reader& r, uint32_t cmd, int64_t at, int64_t cmdsize,
                   int64_t maxSection, imageState& s) {
  switch (cmd) {
    case kSegment:
    case kSegment64: {
      machoSegment seg =
          readMachOSegment(ctx, r, at, cmdsize, cmd == kSegment64, maxSection, s.measured, s.warnings, s.tables);
      if (seg.name == "__TEXT" && !s.textSectionEntropy) s.textSectionEntropy = seg.maxEntropy;
      if (seg.rwx) ++s.rwxSegmentCount;
      ++s.segmentCount;
      s.segments.push(std::move(seg.fact));
      break;
    }
    case kSymtab:
      // The 8 bytes of type and size plus four 32-bit fields make 24; a shorter command would have
      // its fields read from the one after it.
      if (cmdsize >= 24) s.symtab = machoSymtab{r.u32(at + 8), r.u32(at + 12), r.u32(at + 16), r.u32(at + 20)};
      break;
    case kUUID:
      if (cmdsize >= 24) s.uuid = hexText(r.slice(at + 8, 16));
      break;
    case kCodeSignature:
      s.hasSignature = true;
      // The range is stored as found; parseThin compares it with the image length before using it.
      s.signatureOffset = r.u32(at + 8);
      s.signatureSize = r.u32(at + 12);
      break;
    case kEncryptionInfo:
    case kEncryptionInfo64:
      // The command's presence does not mean encryption: the field at +16 names the encryption
      // system, and zero means none.
      s.encrypted = r.u32(at + 16) != 0;
      break;
    case kVersionMinMacOSX:
      s.minOs = versionText(r.u32(at + 8));
      break;
    case kBuildVersion:
      // This newer command puts the platform where kVersionMinMacOSX has its version, so the
      // minimum system version sits at +12 here and at +8 there.
      s.platform = r.u32(at + 8);
      s.minOs = versionText(r.u32(at + 12));
      break;
    case kDyldEnvironment:
      if (auto text = commandText(r, at, cmdsize); text && RE2::PartialMatch(*text, dyldEnvironmentPattern()))
        s.dyldEnvironment.push_back(*text);
      break;
    case kIdDylib:
    case kLoadDylib:
    case kLoadWeakDylib:
    case kReexportDylib:
    case kLoadUpwardDylib:
      if (auto name = commandText(r, at, cmdsize)) {
        s.dylibs.push_back(*name);
        if (cmd == kIdDylib)
          s.installName = *name;
        else
          s.loadedDylibs.push_back(*name);
      }
      break;
    case kRpath:
      if (auto path = commandText(r, at, cmdsize)) s.rpaths.push_back(*path);
      break;
    case kMain:
      // This is a file offset, not a memory address.
      s.entryOffset = r.u64(at + 8);
      break;
    default:
      break;
  }
}

// Walks at most ncmds commands of the area [headerSize, areaEnd); damage in
// the table ends the walk with a warning and keeps what was read.
void walkCommands(const scanCtx& ctx, const reader& r, int64_t headerSize, int64_t areaEnd, uint32_t ncmds,
                  int64_t maxSection, imageState& s) {
  int64_t at = headerSize;
  for (uint32_t i = 0; i < ncmds; ++i) {
    ctx.check();
    // The 8 bytes of type and size must lie inside the declared area before they are read. An area
    // that ends before ncmds commands were seen therefore counts as truncated.
    if (at + 8 > areaEnd) {
      s.warnings.emplace_back("Load command truncado.");
      return;
    }
    uint32_t cmd = r.u32(at);
    int64_t cmdsize = r.u32(at + 4);
    // A command may run past the command area, but never past the image.
    if (cmdsize < 8 || at + cmdsize > r.size()) {
      s.warnings.push_back("cmdsize inválido en comando " + std::to_string(i) + ".");
      return;
    }
    handleCommand(ctx, r, cmd, at, cmdsize, maxSection, s);
    at += cmdsize;
  }
}

// Distinct names that pass isSuspiciousDylib, in order of first appearance.
std::vector<std::string> suspiciousDylibs(const imageState& s, bool isSigned) {
  // A copy, because the install name may be appended and s must keep its list of loaded libraries
  // for the report.
  std::vector<std::string> candidates = s.loadedDylibs;
  // An unsigned library installed from a writable place can be swapped.
  if (!isSigned && s.installName) candidates.push_back(*s.installName);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& name : candidates)
    if (isSuspiciousDylib(name) && seen.insert(name).second) out.push_back(name);
  return out;
}

}  // namespace

Fact parseMachO(const scanCtx& ctx, std::string_view bytes, int64_t maxSection) {
  if (bytes.size() < static_cast<size_t>(kMinImage)) throw parseError("Archivo demasiado pequeño para Mach-O.");
  // The universal header is big-endian on disk whatever the images inside use, so one byte pattern
  // per table width is enough.
  if (bytes.starts_with("\xCA\xFE\xBA\xBE")) return parseFat(ctx, bytes, false, maxSection);
  if (bytes.starts_with("\xCA\xFE\xBA\xBF")) return parseFat(ctx, bytes, true, maxSection);
  auto size = static_cast<int64_t>(bytes.size());
  return parseThin(ctx, bytes, 0, size, maxSection, false, 0, size);
}

Fact parseThin(const scanCtx& ctx, std::string_view bytes, int64_t start, int64_t end, int64_t maxSection,
               bool inUniversal, int64_t reportedOffset, int64_t reportedSize, sectionTables* tables) {
  // From here on offsets count from the start of the image, as those in its commands do, so a
  // slice of a universal file is read just like a thin file.
  std::string_view image = reader(bytes, false, "macho").slice(start, end - start);
  const auto length = static_cast<int64_t>(image.size());
  if (length < kMinImage) throw parseError("Segmento Mach-O truncado.");

  std::string_view magic = image.substr(0, 4);
  // The magic is compared as raw bytes, so its order on disk reveals the byte order of the rest:
  // FE ED FA CE is big-endian, CE FA ED FE little-endian. CF in place of CE means 64-bit.
  bool bigEndian = magic == "\xFE\xED\xFA\xCE" || magic == "\xFE\xED\xFA\xCF";
  bool littleEndian = magic == "\xCE\xFA\xED\xFE" || magic == "\xCF\xFA\xED\xFE";
  if (!bigEndian && !littleEndian) throw parseError("Magic Mach-O inválido.");
  bool is64 = magic == "\xFE\xED\xFA\xCF" || magic == "\xCF\xFA\xED\xFE";

  reader r(image, bigEndian, "macho");
  uint32_t cputype = r.u32(4), cpusubtype = r.u32(8), filetype = r.u32(12);
  uint32_t ncmds = r.u32(16), sizeofcmds = r.u32(20), flags = r.u32(24);
  if (ncmds > kMaxCommands) throw parseError("ncmds fuera de rango.");
  int64_t headerSize = is64 ? 32 : 28;
  // The sum is done in 64 bits and cannot wrap. For a 64-bit image of 100 bytes with sizeofcmds
  // 80, 32 + 80 = 112 exceeds the length and the image is refused.
  if (length < headerSize + sizeofcmds) throw parseError("Load commands truncados.");

  imageState s{.measured = rangeEntropies(ctx.counts), .tables = tables};
  walkCommands(ctx, r, headerSize, headerSize + sizeofcmds, ncmds, maxSection, s);

  // A signature command alone is not enough: its range must be non-empty and end inside the image.
  // Offset 4000 and size 200 in an image of 4100 bytes end at 4200, so the image counts as
  // unsigned and the signature is not parsed.
  bool isSigned = s.hasSignature && s.signatureOffset >= 1 && s.signatureSize >= 1 &&
                  s.signatureOffset + s.signatureSize <= length;
  // Stays empty for an unsigned image, which is reported differently from a signed one that is not
  // ad hoc.
  std::optional<bool> adhoc;
  std::vector<std::string> entitlements, dangerous;
  if (isSigned) {
    adhoc = isAdHocSignature(image, s.signatureOffset, s.signatureSize);
    entitlements = parseEntitlements(image, s.signatureOffset, s.signatureSize);
    for (const auto& key : entitlements)
      if (dangerousEntitlementSet().contains(key)) dangerous.push_back(key);
  }
  std::vector<std::string> imports;
  if (s.symtab) imports = undefinedSymbols(r, length, is64, *s.symtab);
  // Needs isSigned, since the image's own install name is judged only when it is unsigned.
  std::vector<std::string> suspicious = suspiciousDylibs(s, isSigned);

  std::vector<std::string> anomalies;
  if (s.rwxSegmentCount > 0) anomalies.emplace_back("segmento con permisos de escritura y ejecución");
  if (s.encrypted) anomalies.emplace_back("binario cifrado");
  if (!suspicious.empty()) anomalies.emplace_back("dependencia desde ruta escribible por el usuario");
  if (!dangerous.empty()) anomalies.emplace_back("entitlements peligrosos en la firma");

  Fact f = Fact::object();
  f.set("format", "macho");
  // Only damage met while parsing clears this; an image with anomalies but no warnings is still
  // ok.
  f.set("ok", s.warnings.empty());
  f.set("fat", false);
  f.set("bits", is64 ? 64 : 32);
  f.set("littleEndian", littleEndian);
  f.set("cputype", cputype);
  f.set("cpusubtype", cpusubtype);
  f.set("cpuName", cpuName(cputype));
  f.set("filetype", filetype);
  f.set("filetypeName", fileTypeName(filetype));
  f.set("isExecutable", filetype == kFileExecute);
  // Bundles are loaded into a process as libraries are, so they count here too.
  f.set("isDylib", filetype == kFileDylib || filetype == kFileBundle);
  f.set("flags", flags);
  f.set("pie", (flags & kFlagPIE) != 0);
  f.set("noHeapExecution", (flags & kFlagNoHeapExecution) != 0);
  f.set("allowStackExecution", (flags & kFlagAllowStackExecution) != 0);
  f.set("ncmds", ncmds);
  f.set("sizeofcmds", sizeofcmds);
  f.set("segments", std::move(s.segments));
  f.set("segmentCount", s.segmentCount);
  f.set("rwxSegmentCount", s.rwxSegmentCount);
  // Without a __TEXT segment this is 0, the same as a measured entropy of zero.
  f.set("textSectionEntropy", s.textSectionEntropy.value_or(0.0));
  f.set("dylibs", Fact::texts(s.dylibs));
  f.set("imports", Fact::texts(imports));
  f.set("importCount", imports.size());
  f.set("rpaths", Fact::texts(s.rpaths));
  f.set("dyldEnvironment", Fact::texts(s.dyldEnvironment));
  f.set("suspiciousDylibs", Fact::texts(suspicious));
  f.set("signed", isSigned);
  f.set("adhocSignature", nullable(adhoc));
  f.set("entitlements", Fact::texts(entitlements));
  f.set("entitlementCount", entitlements.size());
  f.set("dangerousEntitlements", Fact::texts(dangerous));
  f.set("dangerousEntitlementCount", dangerous.size());
  // A constant: "signed" above speaks of where the signature lies, not of its validity.
  f.set("signatureVerified", false);
  // These are the values from the command, given even when the range was rejected and "signed" is
  // false.
  f.set("signatureOffset", s.signatureOffset);
  f.set("signatureSize", s.signatureSize);
  f.set("encrypted", s.encrypted);
  f.set("entryOffset", nullable(s.entryOffset));
  f.set("platform", nullable(s.platform));
  f.set("minOs", nullable(s.minOs));
  f.set("uuid", nullable(s.uuid));
  f.set("offset", inUniversal ? reportedOffset : start);
  f.set("size", inUniversal ? reportedSize : length);
  f.set("warnings", Fact::texts(s.warnings));
  f.set("anomalies", Fact::texts(anomalies));
  return f;
}

}  // namespace engine
