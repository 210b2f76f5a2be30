/*
 * Keeps one byte histogram per 64 KiB block and answers range queries from them. append fills the
 * blocks, bind ties them to the input's address and size, and countsOf sums whole blocks, counting
 * the edges, or the full range when blocks cannot serve, directly.
 */
#include "internal/engine/block_counts.h"

#include <algorithm>
#include <cstdint>

namespace engine {
namespace {

void addTo(byteCounts& total, const byteCounts& part) {
  for (size_t v = 0; v < total.size(); ++v) total[v] += part[v];
}

}  // namespace

void blockCounts::append(std::string_view piece) {
  while (!piece.empty()) {
    const size_t offset = appended_ % kBlock;
    if (offset == 0) blocks_.emplace_back();
    // Stops at the block border: with 65530 bytes appended, a piece of 10 puts 6 in the current
    // block and 4 in a new one.
    const std::string_view part = piece.substr(0, kBlock - offset);
    const byteCounts counted = byteHistogram(part);
    std::array<uint32_t, 256>& block = blocks_.back();
    for (size_t v = 0; v < block.size(); ++v) block[v] += static_cast<uint32_t>(counted[v]);
    appended_ += part.size();
    piece.remove_prefix(part.size());
  }
}

void blockCounts::bind(std::string_view input) {
  input_ = input;
  bound_ = input.size() == appended_;
}

byteCounts blockCounts::countsOf(std::string_view bytes) const {
  const auto base = reinterpret_cast<uintptr_t>(input_.data());
  const auto at = reinterpret_cast<uintptr_t>(bytes.data());
  // Compares against the room left after the start, so no sum of address and length can wrap.
  if (!bound_ || bytes.empty() || at < base || at - base > input_.size() || bytes.size() > input_.size() - (at - base))
    return byteHistogram(bytes);
  const size_t start = at - base, end = start + bytes.size();
  // Whole blocks [first, last); the input's short last block is whole for a
  // range that runs to the input's end.
  const size_t first = (start + kBlock - 1) / kBlock;
  // For bytes 1000 to 150000 of a 150000-byte input, first is 1 and last is 3: blocks 1 and 2 are
  // summed, and only bytes 1000 to 65535 are counted again.
  const size_t last = end == input_.size() ? blocks_.size() : end / kBlock;
  // No whole block lies inside, as for bytes 10 to 20, where first is 1 and last is 0.
  if (first >= last) return byteHistogram(bytes);
  byteCounts counts = byteHistogram(input_.substr(start, first * kBlock - start));
  for (size_t k = first; k < last; ++k)
    for (size_t v = 0; v < counts.size(); ++v) counts[v] += blocks_[k][v];
  // After a short last block, last * kBlock lies past the input, so it is clamped and the right
  // edge is empty.
  const size_t tail = std::min(last * kBlock, input_.size());
  addTo(counts, byteHistogram(input_.substr(tail, end - tail)));
  return counts;
}

byteCounts rangeCounts(const blockCounts* counts, std::string_view bytes) {
  return counts ? counts->countsOf(bytes) : byteHistogram(bytes);
}

}  // namespace engine
