// The PE section table: one record per header, its flags, entropy and packer name.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/engine/block_counts.h"
#include "internal/engine/byte_stats.h"
#include "internal/engine/parse_pe_image.h"
#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr int64_t kSectionHeaderSize = 40;
constexpr int kMaxSections = 128;

constexpr uint32_t kScnCode = 0x20;
constexpr uint32_t kScnInitializedData = 0x40;
constexpr uint32_t kScnExecute = 0x20000000;
constexpr uint32_t kScnRead = 0x40000000;
constexpr uint32_t kScnWrite = 0x80000000;

// Section names that packers and protectors leave behind, lower-cased.
const std::unordered_map<std::string, std::string> pePackerSections = {
    {"upx0", "UPX"},        {"upx1", "UPX"},        {"upx2", "UPX"},        {"upx!", "UPX"},
    {".aspack", "ASPack"},  {".adata", "ASPack"},   {".petite", "Petite"},  {".nsp0", "NsPack"},
    {".nsp1", "NsPack"},    {".mpress1", "MPRESS"}, {".mpress2", "MPRESS"}, {".themida", "Themida"},
    {".boom", "Themida"},   {".vmp0", "VMProtect"}, {".vmp1", "VMProtect"}, {".enigma1", "Enigma"},
    {".enigma2", "Enigma"}, {".packed", "generic"}, {".ccg", "CCG"},        {".perplex", "Perplex"},
    {".winapi", "WinAPI"},  {".taz", "TAZ"},        {".yzpack", "YZPack"},
};

// Only trailing zero bytes are padding: a name of eight bytes has no terminator, and a zero inside
// the name is kept. An all-zero field gives an empty name.
std::string decodeSectionName(std::string_view raw) {
  size_t end = raw.find_last_not_of('\0');
  return latin1(raw.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

// Lower-cased lookup of the whole name: "UPX0" gives UPX, ".UPX0" gives nothing.
std::string packerOfSection(std::string_view name) {
  auto it = pePackerSections.find(base::ToLower(name));
  return it == pePackerSections.end() ? std::string() : it->second;
}

}  // namespace

// Fills image.sections and the returned list in step, so an index means the same section in both.
// A header that does not fit ends the reading and keeps the earlier ones.
FactList peReadSections(peImage& image, int64_t table, int64_t declaredCount, int64_t maxSection) {
  FactList facts;
  const reader& r = image.r;
  for (int k = 0; k < std::min<int64_t>(declaredCount, kMaxSections); ++k) {
    int64_t at = table + kSectionHeaderSize * k;
    if (!r.fits(at, kSectionHeaderSize)) {
      image.warnings.push_back("Tabla de secciones truncada en la entrada " + std::to_string(k) + ".");
      break;
    }
    peSection s;
    std::string decoded = decodeSectionName(r.slice(at, 8));
    std::string label = decoded.empty() ? std::to_string(k) : decoded;
    // The "#" marks a missing name in the facts, while warnings use the bare index: entry 1 is
    // "#1" and "Sección 1".
    s.name = decoded.empty() ? "#" + label : decoded;
    // 32-bit fields are widened to 64 bits, so that rawPointer + rawSize below cannot overflow.
    s.virtualSize = r.u32(at + 8);
    s.virtualAddress = r.u32(at + 12);
    s.rawSize = r.u32(at + 16);
    s.rawPointer = r.u32(at + 20);
    uint32_t characteristics = r.u32(at + 36);

    int64_t measured = 0;
    // The pointer test keeps the remaining length above zero for the slice.
    if (s.rawSize >= 1 && s.rawPointer < image.length()) {
      // With 0x4000 bytes, a pointer of 0x2000 and a raw size of 0x3000, at most 0x2000 bytes are
      // measured and the section also draws a warning.
      measured = std::min({s.rawSize, image.length() - s.rawPointer, maxSection});
      s.entropy = shannonEntropy(rangeCounts(image.counts, r.slice(s.rawPointer, measured)));
      if (s.rawPointer + s.rawSize > image.length())
        image.warnings.push_back("Sección " + label + " declara datos fuera del archivo.");
    } else if (s.rawSize >= 1) {
      // Nothing is measured here, so entropy and entropyBytes stay 0.
      image.warnings.push_back("Sección " + label + " apunta fuera del archivo.");
    }

    s.executable = (characteristics & kScnExecute) != 0;
    s.writable = (characteristics & kScnWrite) != 0;
    // The decoded name is looked up, not s.name, so a made-up "#" label cannot match.
    s.packer = packerOfSection(decoded);

    Fact f = Fact::object(19);
    f.set("index", k);
    f.set("name", s.name);
    f.set("virtualSize", s.virtualSize);
    f.set("virtualAddress", s.virtualAddress);
    f.set("rawSize", s.rawSize);
    f.set("rawPointer", s.rawPointer);
    f.set("characteristics", characteristics);
    f.set("executable", s.executable);
    f.set("readable", (characteristics & kScnRead) != 0);
    f.set("writable", s.writable);
    f.set("code", (characteristics & kScnCode) != 0);
    f.set("initializedData", (characteristics & kScnInitializedData) != 0);
    f.set("rwx", s.executable && s.writable);
    f.set("wx", s.executable && s.writable);
    f.set("entropy", s.entropy);
    f.set("entropyBytes", measured);
    // Null when virtualSize is 0, where the division has no meaning. Raw 0x200 over virtual 0x100
    // gives 2.
    f.set("rawToVirtualRatio",
          s.virtualSize > 0 ? Fact(roundTo(static_cast<double>(s.rawSize) / static_cast<double>(s.virtualSize), 3))
                            : Fact());
    f.set("packer", s.packer.empty() ? Fact() : Fact(s.packer));
    facts.push_back(std::move(f));
    // The move comes last because the record above is filled from s.
    image.sections.push_back(std::move(s));
  }
  return facts;
}

}  // namespace engine
