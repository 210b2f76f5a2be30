#include "internal/engine/parse_embedded.h"

#include <algorithm>
#include <cstdint>

#include "internal/base/bytes.h"

namespace engine {
namespace {

constexpr size_t kScanBytes = 8 * 1024 * 1024;
constexpr int64_t kMaxHits = 10;

bool at(std::string_view bytes, size_t i, std::string_view magic) { return bytes.substr(i).starts_with(magic); }

// An "MZ" stub counts only when its e_lfanew points at a PE header inside the scanned bytes.
bool peImageAt(std::string_view bytes, size_t i, size_t limit) {
  if (!at(bytes, i, "MZ") || i + 64 > limit) return false;
  uint64_t v = base::LoadLE32(bytes, i + 60);
  return v != 0 && i + v + 4 <= limit && at(bytes, i + v, std::string_view("PE\0\0", 4));
}

bool thinMachOAt(std::string_view bytes, size_t i, size_t limit) {
  if (i + 4 > limit) return false;
  std::string_view m = bytes.substr(i, 4);
  for (std::string_view magic : {"\xFE\xED\xFA\xCE", "\xFE\xED\xFA\xCF", "\xCE\xFA\xED\xFE", "\xCF\xFA\xED\xFE"})
    if (m == magic) return true;
  return false;
}

}  // namespace

Fact findEmbedded(std::string_view bytes, std::string_view type) {
  int64_t pe = 0, elf = 0, macho = 0, zip = 0, pdf = 0;
  const size_t limit = std::min(bytes.size(), kScanBytes);
  // The input's own header is not an embedded one.
  auto count = [&](int64_t& counter, size_t i, std::string_view own) {
    if (!(i == 0 && type == own)) ++counter;
  };
  for (size_t i = 0; i < limit; ++i) {
    switch (static_cast<uint8_t>(bytes[i])) {
      case '%':
        if (at(bytes, i, "%PDF")) count(pdf, i, "pdf");
        break;
      case 'M':
        if (peImageAt(bytes, i, limit)) count(pe, i, "pe");
        break;
      case 'P':
        if (at(bytes, i, "PK\x03\x04")) count(zip, i, "zip");
        break;
      case 0x7F:
        if (at(bytes, i, "\x7F" "ELF")) count(elf, i, "elf");
        break;
      case 0xCE:
      case 0xCF:
      case 0xFE:
        if (thinMachOAt(bytes, i, limit)) count(macho, i, "macho");
        break;
      default:
        continue;
    }
    if (pe + elf + macho + zip + pdf >= kMaxHits) break;
  }
  FactObject g;
  g.emplace_back("pe", pe);
  g.emplace_back("elf", elf);
  g.emplace_back("macho", macho);
  g.emplace_back("zip", zip);
  g.emplace_back("pdf", pdf);
  return Fact(std::move(g));
}

}  // namespace engine
