#include "internal/engine/strings_facts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/cpus.h"
#include "internal/base/unicode.h"

namespace engine {
namespace {

constexpr size_t kMinRun = 4;

bool printable(unsigned char b) { return b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E); }

// printable as a table, for the byte loops below.
const std::array<bool, 256> kPrintable = [] {
  std::array<bool, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) t[b] = printable(static_cast<unsigned char>(b));
  return t;
}();

// Collects runs (counts them, and joins them into the text when keepText is
// set) and tells the passes when the cap is reached.
class runSink {
 public:
  runSink(extractedStrings& out, int64_t maxCount, bool keepText)
      : out_(out), maxCount_(maxCount), keepText_(keepText) {}
  bool full() const { return out_.count >= maxCount_; }
  void emit(std::string_view run) {
    if (keepText_) {
      if (out_.count > 0) out_.text += '\n';
      out_.text += run;
    }
    ++out_.count;
  }

 private:
  extractedStrings& out_;
  int64_t maxCount_;
  bool keepText_;
};

// The passes read 64 bytes at a time as a bit mask, one bit per byte, and
// find runs with bit operations, so the many short runs of a program's code
// cost a few instructions each.
constexpr size_t kBlock = 64;
constexpr uint64_t kEvenBits = 0x5555555555555555;

struct blockBits {
  uint64_t printable = 0, zero = 0;
};

// Bit i set when byte i of the count (at most kBlock) at p is printable, or
// zero, a byte at a time.
blockBits bitsOfBytes(const unsigned char* p, size_t count) {
  blockBits out;
  for (size_t k = 0; k < count; ++k) {
    out.printable |= uint64_t{kPrintable[p[k]]} << k;
    out.zero |= uint64_t{p[k] == 0} << k;
  }
  return out;
}

// Bit i set when byte i of the kBlock at p is printable, or zero, in forms
// that the passes pick once for the processor (see bitsReader).
#if defined(__SSE2__)
#define VANTOR_STRINGS_SSE2 1
// Sixteen bytes at a time.
blockBits bitsOfSSE2(const unsigned char* p) {
  blockBits out;
  for (size_t k = 0; k < kBlock; k += 16) {
    __m128i v;
    std::memcpy(&v, p + k, sizeof v);
    const __m128i space = _mm_set1_epi8(0x20);
    // Unsigned 0x20 <= b <= 0x7E, then tab, line feed and carriage return.
    const __m128i visible = _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, space), v),
                                          _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x7E)), v));
    const __m128i controls = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
    const auto printable = static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(visible, controls)));
    const auto zero = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
    out.printable |= uint64_t{printable} << k;
    out.zero |= uint64_t{zero} << k;
  }
  return out;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define VANTOR_STRINGS_AVX2 1
// Thirty-two bytes at a time, the same tests as bitsOfSSE2.
__attribute__((target("avx2"))) blockBits bitsOfAVX2(const unsigned char* p) {
  blockBits out;
  for (size_t k = 0; k < kBlock; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i visible = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, _mm256_set1_epi8(0x20)), v),
                                             _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x7E)), v));
    const __m256i controls = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\t')),
                                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))),
                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\r')));
    const auto printable = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(visible, controls)));
    const auto zero = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
    out.printable |= uint64_t{printable} << k;
    out.zero |= uint64_t{zero} << k;
  }
  return out;
}
#endif

using bitsFn = blockBits (*)(const unsigned char*);

// The widest form this processor runs.
bitsFn bitsReader() {
#if defined(VANTOR_STRINGS_AVX2)
  if (base::CPUHasAVX2()) return bitsOfAVX2;
#endif
#if defined(VANTOR_STRINGS_SSE2)
  return bitsOfSSE2;
#else
  return [](const unsigned char* p) { return bitsOfBytes(p, kBlock); };
#endif
}

// The bits of the block at base, whole blocks read by bitsOf; bytes past n
// count as neither.
blockBits blockAt(bitsFn bitsOf, const unsigned char* p, size_t base, size_t n) {
  return base + kBlock <= n ? bitsOf(p + base) : bitsOfBytes(p + base, n - base);
}

// The bits of a stream, block by block in order, with only the runs of at
// least kMinRun set elements (stride bits apart) left: the many shorter runs
// of a program's code then cost eachRun no work. Looks one block ahead.
template <class Bits>
class longRuns {
 public:
  longRuns(Bits bitsAt, size_t n, unsigned stride) : bitsAt_(bitsAt), n_(n), stride_(stride) {}

  // Called with successive bases kBlock apart, from any block that follows
  // a block without set elements (or begins the stream).
  uint64_t operator()(size_t base) {
    const uint64_t bits = started_ ? next_ : bitsAt_(base);
    started_ = true;
    next_ = base + kBlock < n_ ? bitsAt_(base + kBlock) : 0;
    // Elements that begin kMinRun set ones, the last ones read from the next block.
    uint64_t starts = bits;
    for (unsigned k = 1; k < kMinRun; ++k) {
      const unsigned shift = k * stride_;
      starts &= (bits >> shift) | (next_ << (kBlock - shift));
    }
    // Every element of those windows, those begun in the block before included.
    uint64_t kept = starts;
    for (unsigned k = 1; k < kMinRun; ++k) {
      const unsigned shift = k * stride_;
      kept |= (starts << shift) | (previousStarts_ >> (kBlock - shift));
    }
    previousStarts_ = starts;
    return kept;
  }

 private:
  Bits bitsAt_;
  size_t n_;
  unsigned stride_;
  uint64_t next_ = 0, previousStarts_ = 0;
  bool started_ = false;
};

// Calls found(start, end) for each maximal run of set positions among the
// valid ones of the bit stream from from (a block's start) to to, block by
// block, until the sink is full. A run ends at the first valid position
// whose bit is clear, or at the end of the last block.
template <class Bits, class Found>
void eachRun(size_t from, size_t to, uint64_t valid, Bits bitsAt, runSink& sink, Found found) {
  bool inRun = false;
  size_t start = 0;
  for (size_t base = from; base < to; base += kBlock) {
    const uint64_t bits = bitsAt(base);
    for (unsigned from = 0; from < kBlock;) {
      const uint64_t rest = (inRun ? ~bits : bits) & valid & (~uint64_t{0} << from);
      if (rest == 0) break;
      const auto at = static_cast<unsigned>(std::countr_zero(rest));
      if (inRun) {
        found(start, base + at);
        if (sink.full()) return;
      } else {
        start = base + at;
      }
      inRun = !inRun;
      from = at;
    }
  }
  if (inRun) found(start, (to + kBlock - 1) / kBlock * kBlock);
}

// The UTF-16 pass's bits of one block: a printable byte followed by a zero,
// at even offsets. The last byte of a block is never a unit's start.
uint64_t unitBits(const blockBits& bits) { return bits.printable & (bits.zero >> 1) & kEvenBits; }

// Keeps the UTF-16 bits of every block it reads in units, in order, so that
// the UTF-16 pass need not classify the bytes again.
void singleBytePass(std::string_view b, runSink& sink, std::vector<uint64_t>& units) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  if (sink.full()) return;
  units.reserve((n + kBlock - 1) / kBlock);
  const bitsFn bitsOf = bitsReader();
  eachRun(
      0, n, ~uint64_t{0},
      longRuns(
          [&](size_t base) {
            const blockBits bits = blockAt(bitsOf, p, base, n);
            units.push_back(unitBits(bits));
            return bits.printable;
          },
          n, 1),
      sink,
      [&](size_t start, size_t end) {
        end = std::min(end, n);
        if (end - start >= kMinRun) sink.emit(b.substr(start, end - start));
      });
}

// Little-endian UTF-16 runs at even offsets: a printable byte followed by a
// zero. The blocks the single-byte pass read come from units. A run lies
// within a stretch of blocks that hold units, and no run ends in or crosses
// a block without any, so the pass reads only those stretches; in a program
// most blocks have none.
void utf16Pass(std::string_view b, runSink& sink, const std::vector<uint64_t>& units) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  const size_t blocks = (n + kBlock - 1) / kBlock;
  const bitsFn bitsOf = bitsReader();
  auto unitsAt = [&](size_t base) {
    const size_t block = base / kBlock;
    return block < units.size() ? units[block] : unitBits(blockAt(bitsOf, p, base, n));
  };
  std::string run;
  auto found = [&](size_t start, size_t end) {
    if (end - start < 2 * kMinRun) return;
    run.clear();
    for (size_t j = start; j < end && j + 1 < n; j += 2) run += static_cast<char>(p[j]);
    sink.emit(run);
  };
  for (size_t block = 0; block < blocks && !sink.full();) {
    if (unitsAt(block * kBlock) == 0) {
      ++block;
      continue;
    }
    size_t last = block + 1;
    while (last < blocks && unitsAt(last * kBlock) != 0) ++last;
    eachRun(block * kBlock, std::min(last * kBlock, n), kEvenBits, longRuns(unitsAt, n, 2), sink, found);
    block = last;
  }
}

extractedStrings runsOf(std::string_view bytes, int64_t maxBytes, int64_t maxCount, bool keepText) {
  extractedStrings out;
  std::string_view b = bytes.substr(0, static_cast<size_t>(std::clamp<int64_t>(maxBytes, 0, bytes.size())));
  // The single-byte runs with their line feeds never outgrow the bytes: one
  // buffer, where growing it would copy the text again and again.
  if (keepText) out.text.reserve(b.size());
  runSink sink(out, maxCount, keepText);
  std::vector<uint64_t> units;
  singleBytePass(b, sink, units);
  utf16Pass(b, sink, units);
  return out;
}

}  // namespace

extractedStrings extractStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount) {
  return runsOf(bytes, maxBytes, maxCount, true);
}

int64_t countStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount) {
  return runsOf(bytes, maxBytes, maxCount, false).count;
}

int64_t utf16Len(std::string_view bytes) {
  int64_t units = 0;
  for (size_t pos = 0; pos < bytes.size();) {
    base::DecodedRune r = base::DecodeRune(bytes, pos);
    if (!r.valid) r.size = 1;
    pos += r.size;
    units += r.rune > 0xFFFF ? 2 : 1;
  }
  return units;
}

}  // namespace engine
