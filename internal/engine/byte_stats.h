// Byte statistics shared by format detection and the fact groups.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

namespace engine {

class blockCounts;

using byteCounts = std::array<uint64_t, 256>;

// The head of an input whose byte counts give the printable and zero ratios
// and the file model's byte bins: counted once per analysis.
constexpr size_t kHeadBytes = size_t{8} << 20;

// The counts of the first kHeadBytes of bytes.
byteCounts headHistogram(std::string_view bytes);

byteCounts byteHistogram(std::string_view bytes);
// Bits per byte, 0 to 8, rounded to 4 decimals.
double shannonEntropy(std::string_view bytes);
// Share of tab, line feed, carriage return and 0x20..0x7E, rounded to 4 decimals.
double printableRatio(std::string_view bytes);
// How many bytes are tab, line feed, carriage return or 0x20..0x7E.
uint64_t printableBytes(std::string_view bytes);
// How many bytes equal c.
uint64_t countByte(std::string_view bytes, char c);
// The zero bytes at even and at odd offsets.
std::pair<uint64_t, uint64_t> zeroBytesByParity(std::string_view bytes);
// Share of zero bytes, rounded to 4 decimals.
double zeroRatio(std::string_view bytes);

// The same three measures from the histogram of the bytes, for callers that
// need several of them over large inputs and count the bytes once.
double shannonEntropy(const byteCounts& counts);
double printableRatio(const byteCounts& counts);
double zeroRatio(const byteCounts& counts);

// Entropies of ranges of one input, each distinct (offset, length) measured
// once: the section headers of a file may all name the same bytes.
class rangeEntropies {
 public:
  // counts, when set, are those of the input the ranges lie in.
  explicit rangeEntropies(const blockCounts* counts = nullptr) : counts_(counts) {}

  // shannonEntropy of [offset, offset+length) of bytes, a range inside them.
  double measure(std::string_view bytes, int64_t offset, int64_t length);
  // The bytes read so far.
  int64_t measuredBytes() const { return measuredBytes_; }

 private:
  const blockCounts* counts_;
  std::map<std::pair<int64_t, int64_t>, double> byRange_;
  int64_t measuredBytes_ = 0;
};

}  // namespace engine
