// The offsets of one byte value in a text, found 64 bytes at a time: a pass
// that makes no call per occurrence, for bytes as frequent as line feeds.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {

// Bit i set where p[i] == c, for i below n (at most 64).
inline uint64_t byteBits(const char* p, size_t n, char c) {
  uint64_t bits = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted)))) << i;
  }
#endif
  for (; i < n; ++i) bits |= static_cast<uint64_t>(p[i] == c) << i;
  return bits;
}

// Calls visit(offset) for each occurrence of c in text, in order.
template <class Visit>
void eachByte(std::string_view text, char c, Visit&& visit) {
  for (size_t at = 0; at < text.size(); at += 64) {
    const size_t n = text.size() - at < 64 ? text.size() - at : 64;
    for (uint64_t bits = byteBits(text.data() + at, n, c); bits != 0; bits &= bits - 1)
      visit(at + static_cast<size_t>(std::countr_zero(bits)));
  }
}

}  // namespace engine
