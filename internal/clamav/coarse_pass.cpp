#include "internal/clamav/coarse_pass.h"

#include <array>
#include <bit>

#include "internal/base/cpus.h"

#if defined(VANTOR_CLAMAV_AVX2)
#include <immintrin.h>
#endif

namespace clamav {

std::vector<uint32_t> coarseFor(std::span<const uint64_t> entries, std::span<const uint64_t> entriesi) {
  std::vector<uint32_t> coarse(kCoarseWords, 0);
  for (std::span<const uint64_t> table : {entries, entriesi}) {
    for (uint64_t e : table) {
      const coarseSlot s = coarseSlotOf(entryKey(e));
      coarse[s.word] |= s.bits;
    }
  }
  return coarse;
}

namespace {

// The plain loop over positions [from, count); n entries of passed are taken.
size_t plainFrom(const uint8_t* bytes, size_t from, size_t count, const uint32_t* coarse, uint32_t* passed,
                 size_t n) {
  for (size_t i = from; i < count; ++i) {
    if (coarseHas(coarse, be32(bytes + i))) passed[n++] = static_cast<uint32_t>(i);
  }
  return n;
}

}  // namespace

size_t coarsePassPlain(const uint8_t* bytes, size_t count, const uint32_t* coarse, uint32_t* passed) {
  return plainFrom(bytes, 0, count, coarse, passed, 0);
}

#if defined(VANTOR_CLAMAV_AVX2)

namespace {

// For each 8-bit mask, the numbers of its set bits in increasing order, one
// byte each, the rest 0.
constexpr std::array<uint64_t, 256> kPackOrder = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (mask >> bit & 1) table[mask] |= static_cast<uint64_t>(bit) << (8 * k++);
    }
  }
  return table;
}();

// The lanes of mask's set bits in order, as 32-bit numbers.
__attribute__((target("avx2"))) inline __m256i packOrder(uint32_t mask) {
  return _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kPackOrder[mask])));
}

// fold4 on each 32-bit lane.
__attribute__((target("avx2"))) inline __m256i fold8(__m256i key) {
  const __m256i low7 = _mm256_and_si256(key, _mm256_set1_epi32(0x7F7F7F7F));
  const __m256i geA = _mm256_add_epi32(low7, _mm256_set1_epi32(0x01010101 * (0x80 - 'A')));
  const __m256i gtZ = _mm256_add_epi32(low7, _mm256_set1_epi32(0x01010101 * (0x80 - 'Z' - 1)));
  const __m256i capital =
      _mm256_and_si256(_mm256_andnot_si256(gtZ, geA), _mm256_set1_epi32(static_cast<int>(0x80808080u)));
  const __m256i upper = _mm256_andnot_si256(key, capital);
  return _mm256_or_si256(key, _mm256_srli_epi32(upper, 2));
}

// coarseHas on each 32-bit lane, as all ones or all zeros.
__attribute__((target("avx2"))) inline __m256i coarseHas8(const int* coarse, __m256i key) {
  const __m256i h = _mm256_mullo_epi32(fold8(key), _mm256_set1_epi32(static_cast<int>(0x9E3779B1u)));
  const __m256i word = _mm256_i32gather_epi32(coarse, _mm256_srli_epi32(h, 16), 4);
  const __m256i five = _mm256_set1_epi32(31), one = _mm256_set1_epi32(1);
  const __m256i bits = _mm256_or_si256(
      _mm256_or_si256(_mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 11), five)),
                      _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 6), five))),
      _mm256_sllv_epi32(one, _mm256_and_si256(_mm256_srli_epi32(h, 1), five)));
  return _mm256_cmpeq_epi32(_mm256_and_si256(word, bits), bits);
}

}  // namespace

__attribute__((target("avx2"))) size_t coarsePassAVX2(const uint8_t* bytes, size_t count, size_t readable,
                                                       const uint32_t* coarse, uint32_t* passed) {
  const int* words = reinterpret_cast<const int*>(coarse);
  // Both 128-bit halves hold the same 16 bytes from i; lane j takes bytes
  // i + j to i + j + 3, first byte on top as be32 has it.
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3,  //
                                         7, 6, 5, 4, 8, 7, 6, 5, 9, 8, 7, 6, 10, 9, 8, 7);
  size_t n = 0, i = 0;
  for (; i + 8 <= count && i + 16 <= readable; i += 8) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m256i key = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(raw), order);
    const auto mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(coarseHas8(words, key))));
    // No branch on the mask: it would be mispredicted often, and each miss
    // would hold up the look-ups of the positions after it.
    const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), packOrder(mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(passed + n), at);
    n += static_cast<size_t>(std::popcount(mask));
  }
  return plainFrom(bytes, i, count, coarse, passed, n);
}

size_t coarsePass(const uint8_t* bytes, size_t count, size_t readable, const uint32_t* coarse, uint32_t* passed) {
  if (base::CPUHasAVX2()) return coarsePassAVX2(bytes, count, readable, coarse, passed);
  return coarsePassPlain(bytes, count, coarse, passed);
}

#else

size_t coarsePass(const uint8_t* bytes, size_t count, size_t, const uint32_t* coarse, uint32_t* passed) {
  return coarsePassPlain(bytes, count, coarse, passed);
}

#endif

}  // namespace clamav
