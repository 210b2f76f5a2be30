#include "internal/engine/byte_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "internal/engine/block_counts.h"
#include "internal/engine/text.h"

namespace engine {

namespace {

// The counts of bytes through `tables` partial tables, taking the bytes of
// each word in turn, so that consecutive increments rarely wait on the same counter,
// even in long runs of one value (the zero padding of programs). Clearing
// and folding the tables is a fixed cost: more of them pay only for longer
// ranges. Each chunk adds at most 2^31 and a few to a 32-bit counter before
// the tables are folded into the total.
template <size_t tables>
byteCounts countWithTables(std::string_view bytes) {
  static_assert(tables == 2 || tables == 4);
  constexpr size_t kChunk = size_t{1} << 32;
  constexpr size_t kWord = sizeof(uint64_t);
  byteCounts counts{};
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kChunk);
    bytes.remove_prefix(chunk.size());
    std::array<std::array<uint32_t, 256>, tables> partial{};
    const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
    size_t i = 0;
    for (; i + kWord <= chunk.size(); i += kWord) {
      uint64_t w;
      std::memcpy(&w, p + i, sizeof w);
      // Spelled out: a loop over the bytes compiles to a variable shift and a branch per byte.
      ++partial[0][w & 0xFF];
      ++partial[1][(w >> 8) & 0xFF];
      ++partial[2 % tables][(w >> 16) & 0xFF];
      ++partial[3 % tables][(w >> 24) & 0xFF];
      ++partial[4 % tables][(w >> 32) & 0xFF];
      ++partial[5 % tables][(w >> 40) & 0xFF];
      ++partial[6 % tables][(w >> 48) & 0xFF];
      ++partial[7 % tables][w >> 56];
    }
    for (; i < chunk.size(); ++i) ++partial[0][p[i]];
    for (size_t v = 0; v < 256; ++v)
      for (size_t t = 0; t < tables; ++t) counts[v] += partial[t][v];
  }
  return counts;
}

}  // namespace

byteCounts byteHistogram(std::string_view bytes) {
  // Measured on a mixed corpus: one table is fastest below about a
  // kilobyte (most ranges asked for are section edges and small sections),
  // two up to a few kilobytes, four beyond, where eight gained nothing.
  constexpr size_t kOneTable = 1024, kTwoTables = 8192;
  if (bytes.size() < kOneTable) {
    byteCounts counts{};
    for (unsigned char c : bytes) ++counts[c];
    return counts;
  }
  return bytes.size() < kTwoTables ? countWithTables<2>(bytes) : countWithTables<4>(bytes);
}

byteCounts headHistogram(std::string_view bytes) { return byteHistogram(bytes.substr(0, std::min(bytes.size(), kHeadBytes))); }

namespace {

bool isPrintableByte(unsigned char c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); }

uint64_t totalOf(const byteCounts& counts) {
  uint64_t n = 0;
  for (uint64_t c : counts) n += c;
  return n;
}

double ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0 : roundTo(static_cast<double>(part) / static_cast<double>(whole), 4);
}

}  // namespace

double shannonEntropy(const byteCounts& counts) {
  const uint64_t total = totalOf(counts);
  if (total == 0) return 0;
  double n = static_cast<double>(total);
  // Small counts recur in short ranges (a section's edge, a small section):
  // the term of each is computed once, and the same term is added again.
  constexpr uint64_t kRemembered = 64;
  std::array<double, kRemembered> termOf;
  uint64_t known = 0;  // bit c: termOf[c] is set
  double sum = 0;
  for (uint64_t c : counts) {
    if (c == 0) continue;
    if (c < kRemembered && (known >> c & 1) != 0) {
      sum -= termOf[c];
      continue;
    }
    double p = static_cast<double>(c) / n;
    const double term = p * std::log2(p);
    if (c < kRemembered) {
      termOf[c] = term;
      known |= uint64_t{1} << c;
    }
    sum -= term;
  }
  return roundTo(sum, 4);
}

double printableRatio(const byteCounts& counts) {
  uint64_t printable = 0;
  for (size_t b = 0; b < counts.size(); ++b)
    if (isPrintableByte(static_cast<unsigned char>(b))) printable += counts[b];
  return ratio(printable, totalOf(counts));
}

double zeroRatio(const byteCounts& counts) { return ratio(counts[0], totalOf(counts)); }

double shannonEntropy(std::string_view bytes) { return shannonEntropy(byteHistogram(bytes)); }

namespace {

using lanes = uint8_t __attribute__((vector_size(16)));

constexpr size_t kLanes = sizeof(lanes);

// The bytes that hold in each lane of the whole blocks of sixteen, where
// inLanes(v) is all ones in the lanes of v that hold; the bytes after the
// last whole block are left to the caller. Lane k counts the offsets k
// modulo 16. Subtracting a comparison counts up; a lane's count is added to
// its total before it can pass 255.
template <typename laneTest>
std::array<uint64_t, kLanes> countInLanes(std::string_view bytes, laneTest inLanes) {
  constexpr size_t kRounds = 255;
  const size_t n = bytes.size();
  std::array<uint64_t, kLanes> totals{};
  size_t i = 0;
  while (n - i >= kLanes) {
    lanes counted{};
    for (size_t round = 0; round < kRounds && n - i >= kLanes; ++round, i += kLanes) {
      lanes v;
      std::memcpy(&v, bytes.data() + i, kLanes);
      counted -= (lanes)inLanes(v);
    }
    for (size_t lane = 0; lane < kLanes; ++lane) totals[lane] += counted[lane];
  }
  return totals;
}

// The offset where countInLanes stopped.
size_t afterWholeLanes(std::string_view bytes) { return bytes.size() - bytes.size() % kLanes; }

// How many bytes hold: countInLanes, and one(b) for the tail.
template <typename laneTest, typename byteTest>
uint64_t countWhere(std::string_view bytes, laneTest inLanes, byteTest one) {
  const std::array<uint64_t, kLanes> totals = countInLanes(bytes, inLanes);
  uint64_t total = std::accumulate(totals.begin(), totals.end(), uint64_t{0});
  for (size_t i = afterWholeLanes(bytes); i < bytes.size(); ++i) total += one(static_cast<unsigned char>(bytes[i]));
  return total;
}

}  // namespace

uint64_t printableBytes(std::string_view bytes) {
  return countWhere(
      bytes,
      [](lanes v) {
        const auto shown = (lanes)(v - 0x20) < 0x5F;  // 0x20..0x7E
        const auto controls = (v == '\t') | (v == '\n') | (v == '\r');
        return shown | controls;
      },
      [](unsigned char b) { return isPrintableByte(b); });
}

uint64_t countByte(std::string_view bytes, char c) {
  const auto want = static_cast<unsigned char>(c);
  return countWhere(
      bytes, [want](lanes v) { return v == want; }, [want](unsigned char b) { return b == want; });
}

std::pair<uint64_t, uint64_t> zeroBytesByParity(std::string_view bytes) {
  const std::array<uint64_t, kLanes> totals = countInLanes(bytes, [](lanes v) { return v == 0; });
  uint64_t even = 0, odd = 0;
  for (size_t lane = 0; lane < kLanes; lane += 2) {
    even += totals[lane];
    odd += totals[lane + 1];
  }
  for (size_t i = afterWholeLanes(bytes); i < bytes.size(); ++i)
    if (bytes[i] == 0) ++(i % 2 ? odd : even);
  return {even, odd};
}

double printableRatio(std::string_view bytes) { return ratio(printableBytes(bytes), bytes.size()); }

double zeroRatio(std::string_view bytes) {
  return ratio(countByte(bytes, '\0'), bytes.size());
}

double rangeEntropies::measure(std::string_view bytes, int64_t offset, int64_t length) {
  auto [it, fresh] = byRange_.try_emplace({offset, length}, 0.0);
  if (fresh) {
    it->second = shannonEntropy(rangeCounts(counts_, bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length))));
    measuredBytes_ += length;
  }
  return it->second;
}

}  // namespace engine
