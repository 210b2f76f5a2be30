#include "internal/engine/lowercase_runs.h"

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {
namespace {

constexpr size_t kWord = 64;

bool lower(char c) { return static_cast<unsigned char>(c - 'a') < 26; }

// Bit i set where p[i] is a lowercase letter, for i below n (at most 64).
uint64_t lowercaseBits(const char* p, size_t n) {
  uint64_t bits = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8('a'), last = _mm_set1_epi8(25);
  for (; i + 16 <= n; i += 16) {
    const __m128i t = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), a);
    const __m128i in = _mm_cmpeq_epi8(_mm_min_epu8(t, last), t);  // t <= 25, unsigned
    bits |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in))) << i;
  }
#endif
  for (; i < n; ++i) bits |= static_cast<uint64_t>(lower(p[i])) << i;
  return bits;
}

// The number of maximal runs of at least length set bits that lie wholly in
// bits (length at most 64), bits having its lowest and highest bits clear.
// After the shifts, a bit stays set where length set bits start; each run
// long enough leaves one unbroken stretch of them.
size_t innerRuns(uint64_t bits, size_t length) {
  for (size_t covered = 1; covered < length && bits != 0;) {
    const size_t shift = std::min(covered, length - covered);
    bits &= bits >> shift;
    covered += shift;
  }
  size_t runs = 0;
  for (uint64_t starts = bits & ~(bits << 1); starts != 0; starts &= starts - 1) ++runs;
  return runs;
}

}  // namespace

bool hasLowercaseRuns(std::string_view text, size_t length, size_t count) {
  if (count == 0) return true;
  size_t found = 0;
  size_t open = 0;  // letters of the run that reaches the end of the words so far
  // 64 bytes at a time, as bits: the run that goes on from the words before,
  // the runs inside the word, and the run that goes on into the next word.
  for (size_t at = 0; at < text.size(); at += kWord) {
    const size_t n = std::min(kWord, text.size() - at);
    const uint64_t bits = lowercaseBits(text.data() + at, n);
    const auto leading = static_cast<size_t>(std::countr_one(bits));
    if (leading == kWord) {
      open += kWord;
      continue;
    }
    if (open + leading >= length && ++found == count) return true;
    const uint64_t rest = bits & (~uint64_t{0} << leading);  // bit leading is clear
    // A short last word has its top bits clear: its last run counts as inner.
    const auto trailing = static_cast<size_t>(std::countl_one(rest));
    const uint64_t inner = trailing == 0 ? rest : rest & (~uint64_t{0} >> trailing);
    if (length <= kWord && (found += innerRuns(inner, length)) >= count) return true;
    open = trailing;
  }
  return open >= length && found + 1 >= count;
}

}  // namespace engine
