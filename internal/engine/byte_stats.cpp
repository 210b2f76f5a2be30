#include "internal/engine/byte_stats.h"

#include <cmath>

#include "internal/engine/text.h"

namespace engine {

std::array<uint64_t, 256> byteHistogram(std::string_view bytes) {
  std::array<uint64_t, 256> counts{};
  for (unsigned char c : bytes) ++counts[c];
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

}  // namespace engine
