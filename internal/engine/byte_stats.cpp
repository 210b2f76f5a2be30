#include "internal/engine/byte_stats.h"

#include <cmath>

#include "internal/engine/text.h"

namespace engine {

std::array<uint64_t, 256> byteHistogram(std::string_view bytes) {
  // Four partial tables, one per position in a group of four bytes, so that
  // consecutive increments never wait on the same counter. Each chunk adds at
  // most 2^30 to a 32-bit counter before the tables are folded into the total.
  constexpr size_t kChunk = size_t{1} << 32;
  std::array<uint64_t, 256> counts{};
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kChunk);
    bytes.remove_prefix(chunk.size());
    std::array<std::array<uint32_t, 256>, 4> partial{};
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    size_t i = 0;
    for (; i + 4 <= chunk.size(); i += 4) {
      ++partial[0][p[i]];
      ++partial[1][p[i + 1]];
      ++partial[2][p[i + 2]];
      ++partial[3][p[i + 3]];
    }
    for (; i < chunk.size(); ++i) ++partial[0][p[i]];
    for (size_t v = 0; v < 256; ++v) counts[v] += uint64_t{partial[0][v]} + partial[1][v] + partial[2][v] + partial[3][v];
  }
  return counts;
}

double shannonEntropy(std::string_view bytes) {
  if (bytes.empty()) return 0;
  auto counts = byteHistogram(bytes);
  double n = static_cast<double>(bytes.size());
  double sum = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    double p = static_cast<double>(c) / n;
    sum -= p * std::log2(p);
  }
  return roundTo(sum, 4);
}

static bool isPrintableByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); }

double printableRatio(std::string_view bytes) {
  if (bytes.empty()) return 0;
  uint64_t printable = 0;
  for (unsigned char c : bytes) printable += isPrintableByte(c);
  return roundTo(static_cast<double>(printable) / static_cast<double>(bytes.size()), 4);
}

double zeroRatio(std::string_view bytes) {
  if (bytes.empty()) return 0;
  uint64_t zeros = 0;
  for (unsigned char c : bytes) zeros += c == 0;
  return roundTo(static_cast<double>(zeros) / static_cast<double>(bytes.size()), 4);
}

double rangeEntropies::measure(std::string_view bytes, int64_t offset, int64_t length) {
  auto [it, fresh] = byRange_.try_emplace({offset, length}, 0.0);
  if (fresh) {
    it->second = shannonEntropy(bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    measuredBytes_ += length;
  }
  return it->second;
}

}  // namespace engine
