#include "internal/engine/parse_embedded.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The formats by the first byte of their magic, with the input's own type,
// whose header at offset 0 is not embedded.
struct probe {
  unsigned char first;
  kind k;
  std::string_view ownType;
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

const probe* probeOf(unsigned char b) {
  for (const probe& p : kProbes)
    if (p.first == b) return &p;
  return nullptr;
}

#if defined(__SSE2__)
// Bit j set when byte j of the 16 at p begins one of the probed magics.
unsigned firstBytesAt(const unsigned char* p) {
  __m128i v;
  std::memcpy(&v, p, sizeof v);
  __m128i any = _mm_setzero_si128();
  for (const probe& q : kProbes) any = _mm_or_si128(any, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(q.first))));
  return static_cast<unsigned>(_mm_movemask_epi8(any));
}
constexpr size_t kStride = 16;
#else
unsigned firstBytesAt(const unsigned char* p) { return probeOf(*p) ? 1 : 0; }
constexpr size_t kStride = 1;
#endif

// Calls visit(i) for each offset below limit whose byte begins a probed
// magic, in order, until visit returns false. One pass over the bytes, however
// many formats are probed.
template <class Visit>
void eachCandidate(std::string_view bytes, size_t limit, Visit visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t base = 0;
  for (; base + kStride <= limit; base += kStride)
    for (unsigned bits = firstBytesAt(p + base); bits != 0; bits &= bits - 1)
      if (!visit(base + static_cast<size_t>(std::countr_zero(bits)))) return;
  for (; base < limit; ++base)
    if (probeOf(p[base]) && !visit(base)) return;
}

}  // namespace

Fact findEmbedded(std::string_view bytes, std::string_view type) {
  const size_t limit = std::min(bytes.size(), kScanBytes);
  // The first kMaxHits headers in offset order, whatever their kinds.
  int64_t counts[kKinds] = {};
  size_t hits = 0;
  eachCandidate(bytes, limit, [&](size_t i) {
    const probe& p = *probeOf(static_cast<unsigned char>(bytes[i]));
    if (headerAt(bytes, i, limit, p.k) && !(i == 0 && type == p.ownType)) {
      ++counts[p.k];
      ++hits;
    }
    return hits < kMaxHits;
  });
  FactObject g;
  g.emplace_back("pe", counts[kPE]);
  g.emplace_back("elf", counts[kELF]);
  g.emplace_back("macho", counts[kMachO]);
  g.emplace_back("zip", counts[kZip]);
  g.emplace_back("pdf", counts[kPDF]);
  return Fact(std::move(g));
}

}  // namespace engine
