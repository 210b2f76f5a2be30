#include "internal/engine/strings_facts.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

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

// Collects runs and tells the passes when the cap is reached.
class runSink {
 public:
  runSink(extractedStrings& out, int64_t maxCount) : out_(out), maxCount_(maxCount) {}
  bool full() const { return out_.count >= maxCount_; }
  void emit(std::string_view run) {
    if (out_.count > 0) out_.text += '\n';
    out_.text += run;
    ++out_.count;
  }

 private:
  extractedStrings& out_;
  int64_t maxCount_;
};

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHigh = 0x8080808080808080;

// The high bit of each byte lane of w that equals value.
uint64_t equalLanes(uint64_t w, unsigned char value) {
  const uint64_t v = w ^ (kOnes * value);
  return ~(((v & ~kHigh) + ~kHigh) | v) & kHigh;
}

// The high bit of each byte lane of w that is printable, eight bytes at once.
uint64_t printableLanes(uint64_t w) {
  const uint64_t low = w & ~kHigh;  // adding to these never carries into the next lane
  const uint64_t atLeastSpace = (low + kOnes * 0x60) & kHigh;
  const uint64_t isDelete = (low + kOnes) & kHigh;
  const uint64_t visible = atLeastSpace & ~isDelete & ~w;
  return visible | equalLanes(w, '\t') | equalLanes(w, '\n') | equalLanes(w, '\r');
}

// The first index from i on whose byte's printability differs from want, or n.
size_t skipWhile(const unsigned char* p, size_t i, size_t n, bool want) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t lanes = printableLanes(w);
      const uint64_t differ = (want ? ~lanes : lanes) & kHigh;
      if (differ != 0) return i + static_cast<size_t>(std::countr_zero(differ) >> 3);
    }
  }
  while (i < n && kPrintable[p[i]] == want) ++i;
  return i;
}

// The first even index from k on (k even) where whether a UTF-16 unit starts
// differs from want, or past the end.
size_t skipUnitsWhile(const unsigned char* p, size_t k, size_t n, bool want) {
  auto unitAt = [&](size_t j) { return j + 1 < n && p[j + 1] == 0 && kPrintable[p[j]]; };
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kEvenHigh = 0x0080008000800080;
    for (; k + 8 <= n; k += 8) {
      uint64_t w;
      std::memcpy(&w, p + k, 8);
      const uint64_t units = printableLanes(w) & (equalLanes(w, 0) >> 8) & kEvenHigh;
      const uint64_t differ = (want ? ~units : units) & kEvenHigh;
      if (differ != 0) return k + static_cast<size_t>(std::countr_zero(differ) >> 3);
    }
  }
  while (k < n && unitAt(k) == want) k += 2;
  return k;
}

void singleBytePass(std::string_view b, runSink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  for (size_t i = 0; i < n && !sink.full();) {
    i = skipWhile(p, i, n, false);
    const size_t start = i;
    i = skipWhile(p, i, n, true);
    if (i - start >= kMinRun) sink.emit(b.substr(start, i - start));
  }
}

// Little-endian UTF-16 runs at even offsets: a printable byte followed by a zero.
void utf16Pass(std::string_view b, runSink& sink) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const size_t n = b.size();
  std::string run;
  for (size_t k = 0; k < n && !sink.full();) {
    k = skipUnitsWhile(p, k, n, false);
    const size_t start = k;
    k = skipUnitsWhile(p, k, n, true);
    if (k - start < 2 * kMinRun) continue;
    run.clear();
    for (size_t j = start; j < k; j += 2) run += static_cast<char>(p[j]);
    sink.emit(run);
  }
}

}  // namespace

extractedStrings extractStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount) {
  extractedStrings out;
  std::string_view b = bytes.substr(0, static_cast<size_t>(std::clamp<int64_t>(maxBytes, 0, bytes.size())));
  runSink sink(out, maxCount);
  singleBytePass(b, sink);
  utf16Pass(b, sink);
  return out;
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
