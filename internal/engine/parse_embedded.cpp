#include "internal/engine/parse_embedded.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/base/bytes.h"

namespace engine {
namespace {

constexpr size_t kScanBytes = 8 * 1024 * 1024;
constexpr size_t kMaxHits = 10;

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

enum kind { kPE, kELF, kMachO, kZip, kPDF, kKinds };

struct hit {
  size_t offset;
  kind k;
};

// Looks for one format's header by the first byte of its magic; memchr skips
// the bytes in between far faster than a byte-at-a-time loop.
struct probe {
  unsigned char first;
  kind k;
  std::string_view ownType;  // the input's own type, whose header at offset 0 is not embedded
};

constexpr probe kProbes[] = {
    {'%', kPDF, "pdf"},   {'M', kPE, "pe"},       {'P', kZip, "zip"},     {0x7F, kELF, "elf"},
    {0xCE, kMachO, "macho"}, {0xCF, kMachO, "macho"}, {0xFE, kMachO, "macho"},
};

bool headerAt(std::string_view bytes, size_t i, size_t limit, kind k) {
  switch (k) {
    case kPDF:
      return at(bytes, i, "%PDF");
    case kPE:
      return peImageAt(bytes, i, limit);
    case kZip:
      return at(bytes, i, "PK\x03\x04");
    case kELF:
      return at(bytes, i, "\x7F" "ELF");
    default:
      return thinMachOAt(bytes, i, limit);
  }
}

// The first kMaxHits headers one probe finds, in offset order.
void probeHits(std::string_view bytes, size_t limit, std::string_view type, const probe& p, std::vector<hit>& out) {
  const char* data = bytes.data();
  size_t found = 0;
  for (size_t i = 0; i < limit && found < kMaxHits; ++i) {
    const void* q = std::memchr(data + i, p.first, limit - i);
    if (q == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(q) - data);
    if (!headerAt(bytes, i, limit, p.k) || (i == 0 && type == p.ownType)) continue;
    out.push_back({i, p.k});
    ++found;
  }
}

}  // namespace

Fact findEmbedded(std::string_view bytes, std::string_view type) {
  const size_t limit = std::min(bytes.size(), kScanBytes);
  // Every probe keeps its first kMaxHits; the first kMaxHits of all of them
  // in offset order are the ones counted, as a single pass stopping at the
  // tenth header would count them.
  std::vector<hit> hits;
  for (const probe& p : kProbes) probeHits(bytes, limit, type, p, hits);
  std::sort(hits.begin(), hits.end(), [](const hit& a, const hit& b) { return a.offset < b.offset; });
  int64_t counts[kKinds] = {};
  for (size_t j = 0; j < std::min(hits.size(), kMaxHits); ++j) ++counts[hits[j].k];
  FactObject g;
  g.emplace_back("pe", counts[kPE]);
  g.emplace_back("elf", counts[kELF]);
  g.emplace_back("macho", counts[kMachO]);
  g.emplace_back("zip", counts[kZip]);
  g.emplace_back("pdf", counts[kPDF]);
  return Fact(std::move(g));
}

}  // namespace engine
