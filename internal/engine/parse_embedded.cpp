#include "internal/engine/parse_embedded.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/bytes.h"
#include "internal/base/cpus.h"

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

// The formats by the first two bytes of their magic, with the input's own
// type, whose header at offset 0 is not embedded.
struct probe {
  unsigned char first, second;
  kind k;
  std::string_view ownType;
};

constexpr probe kProbes[] = {
    {'%', 'P', kPDF, "pdf"},       {'M', 'Z', kPE, "pe"},         {'P', 'K', kZip, "zip"},
    {0x7F, 'E', kELF, "elf"},      {0xCE, 0xFA, kMachO, "macho"}, {0xCF, 0xFA, kMachO, "macho"},
    {0xFE, 0xED, kMachO, "macho"},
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

// The wide loops below mark each position whose two bytes begin a probed
// magic, a vector at a time, and call visit(i) for each mark in order; they
// stop at the first false from visit and return it. They read the byte after
// each position, so they stop where fewer than a vector and one byte are left.
#if defined(__SSE2__)
template <class Visit>
bool marksSSE2(const unsigned char* p, size_t& base, size_t readable, Visit& visit) {
  constexpr size_t kWidth = 16;
  for (; base + kWidth + 1 <= readable; base += kWidth) {
    __m128i v, w;
    std::memcpy(&v, p + base, sizeof v);
    std::memcpy(&w, p + base + 1, sizeof w);
    __m128i any = _mm_setzero_si128();
    for (const probe& q : kProbes)
      any = _mm_or_si128(any, _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(q.first))),
                                            _mm_cmpeq_epi8(w, _mm_set1_epi8(static_cast<char>(q.second)))));
    for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(any)); bits != 0; bits &= bits - 1)
      if (!visit(base + static_cast<size_t>(std::countr_zero(bits)))) return false;
  }
  return true;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_EMBEDDED_AVX2 1

// One bit per probe, set in entry n when the probe's byte (first or second)
// has n as its low (or high) nibble: a byte equals the probe's byte exactly
// when the probe's bit is set in both its nibbles' entries.
struct nibbleTables {
  std::array<uint8_t, 16> firstLow{}, firstHigh{}, secondLow{}, secondHigh{};
};

constexpr nibbleTables kNibbles = [] {
  nibbleTables t;
  for (size_t q = 0; q < std::size(kProbes); ++q) {
    const auto bit = static_cast<uint8_t>(1u << q);
    t.firstLow[kProbes[q].first & 15] |= bit;
    t.firstHigh[kProbes[q].first >> 4] |= bit;
    t.secondLow[kProbes[q].second & 15] |= bit;
    t.secondHigh[kProbes[q].second >> 4] |= bit;
  }
  return t;
}();
static_assert(std::size(kProbes) <= 8, "one bit per probe");

__attribute__((target("avx2"))) inline __m256i tableOf(const std::array<uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

// The probes whose byte each of 32 bytes is, as bits: two table look-ups by nibble.
__attribute__((target("avx2"))) inline __m256i probesOf(__m256i v, __m256i low, __m256i high) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  return _mm256_and_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble)),
                          _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
}

// Over the 32 positions from p: the bits of those whose two bytes begin no probed magic.
__attribute__((target("avx2"))) inline uint32_t unmarked(const unsigned char* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i both = _mm256_and_si256(probesOf(v, tableOf(kNibbles.firstLow), tableOf(kNibbles.firstHigh)),
                                        probesOf(w, tableOf(kNibbles.secondLow), tableOf(kNibbles.secondHigh)));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(both, _mm256_setzero_si256())));
}

template <class Visit>
__attribute__((target("avx2"))) bool marksAVX2(const unsigned char* p, size_t& base, size_t readable,
                                                Visit& visit) {
  constexpr size_t kWidth = 64;  // two vectors a step, one branch
  for (; base + kWidth + 1 <= readable; base += kWidth) {
    const uint64_t none = unmarked(p + base) | static_cast<uint64_t>(unmarked(p + base + 32)) << 32;
    for (uint64_t bits = ~none; bits != 0; bits &= bits - 1)
      if (!visit(base + static_cast<size_t>(std::countr_zero(bits)))) return false;
  }
  return true;
}
#endif

// Calls visit(i) for each offset below limit where a probed magic may begin,
// in order, until visit returns false: one pass over the bytes, however many
// formats are probed, that passes over most lone first bytes too.
template <class Visit>
void eachCandidate(std::string_view bytes, size_t limit, Visit visit) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t readable = std::min(limit + 1, bytes.size());
  size_t base = 0;
#if defined(VANTOR_EMBEDDED_AVX2)
  if (base::CPUHasAVX2() && !marksAVX2(p, base, readable, visit)) return;
#endif
#if defined(__SSE2__)
  if (!marksSSE2(p, base, readable, visit)) return;
#endif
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
