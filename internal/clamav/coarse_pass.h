// The first filter of the anchor pass: which positions' 4-byte windows may
// be a key of either 4-byte anchor table. The tables' own presence bitmaps
// are too large for a core's cache; this summary of both is small enough to
// stay there, and rejects nearly every position. It runs over every byte of
// every file scanned: where the CPU has AVX2, eight positions at a time.
//
// The summary is a filter of 2^16 32-bit words. A key sets three bits of one
// word, all picked by the fingerprint of its ASCII-folded form (fold4): a
// window that equals a key of the case-sensitive table, or whose folded form
// equals one of the folding table, has the same folded form as the key, so
// one look-up per position serves both tables. Windows that are no key pass
// now and then; the bitmaps reject them next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/clamav/anchor_index.h"

namespace clamav {

inline constexpr size_t kCoarseWords = size_t{1} << 16;

// The word of the summary a key falls in and the bits it sets there.
struct coarseSlot {
  uint32_t word;
  uint32_t bits;
};
inline coarseSlot coarseSlotOf(uint32_t key) {
  const uint32_t h = fingerprint4(fold4(key));
  return {h >> 16, uint32_t{1} << ((h >> 11) & 31) | uint32_t{1} << ((h >> 6) & 31) | uint32_t{1} << ((h >> 1) & 31)};
}
inline bool coarseHas(const uint32_t* coarse, uint32_t key) {
  const coarseSlot s = coarseSlotOf(key);
  return (coarse[s.word] & s.bits) == s.bits;
}

// The summary of the entries (see anchorEntry) of both 4-byte tables.
std::vector<uint32_t> coarseFor(std::span<const uint64_t> entries, std::span<const uint64_t> entriesi);

// The entries of passed that coarsePass may write beyond count.
inline constexpr size_t kCoarseSlack = 8;

// Writes to passed, in order, each i below count whose window bytes[i, i + 4)
// passes coarseHas, and returns how many. bytes[0, readable) must be
// readable, with readable >= count + 3; passed must hold count + kCoarseSlack
// entries, those after the answers left undefined. Thread-safe; coarse
// (kCoarseWords words) is only read.
size_t coarsePass(const uint8_t* bytes, size_t count, size_t readable, const uint32_t* coarse, uint32_t* passed);

// The forms coarsePass picks from; they give the same answers (tests compare
// them). The AVX2 form exists only in x86-64 builds and may be called only
// where base::CPUHasAVX2().
size_t coarsePassPlain(const uint8_t* bytes, size_t count, const uint32_t* coarse, uint32_t* passed);
#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_CLAMAV_AVX2 1
size_t coarsePassAVX2(const uint8_t* bytes, size_t count, size_t readable, const uint32_t* coarse, uint32_t* passed);
#endif

}  // namespace clamav
