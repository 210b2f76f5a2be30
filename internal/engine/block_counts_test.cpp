/*
 * Compares blockCounts with a plain byteHistogram of the same bytes, which is the expected answer
 * in each test. The inputs and ranges cluster around block borders, where the split into whole
 * blocks and edges changes.
 */
#include "internal/engine/block_counts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace engine {
namespace {

constexpr size_t B = blockCounts::kBlock;

std::string randomBytes(size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 3000 < 1000 ? 0 : rng() % 256);  // runs of zeros too
  return s;
}

// The piece sizes make appends end just before, on and after block borders. The returned counts
// keep a view of input, so the caller's string must outlive them.
blockCounts countedInPieces(std::string_view input, std::mt19937& rng) {
  blockCounts counts;
  const size_t sizes[] = {1, 7, B - 1, B, B + 1, 3 * B / 2};
  for (size_t at = 0; at < input.size();) {
    const size_t piece = std::min(sizes[rng() % std::size(sizes)], input.size() - at);
    counts.append(input.substr(at, piece));
    at += piece;
  }
  counts.bind(input);
  return counts;
}

TEST(BlockCounts, RangesMatchADirectCount) {
  std::mt19937 rng(42);
  // Covers an empty input, inputs that end on a border or one byte to either side, and one with a
  // short last block.
  for (size_t size : {size_t{0}, size_t{1}, B - 1, B, B + 1, 3 * B + 12345, 4 * B}) {
    const std::string input = randomBytes(size, rng);
    const blockCounts counts = countedInPieces(input, rng);
    struct range {
      size_t start, length;
    };
    std::vector<range> ranges = {{0, size}, {0, size / 2}, {size / 3, size - size / 3}};
    // A start equal to size is kept and gives an empty range at the end; lengths are cut to what
    // remains.
    for (size_t start : {size_t{0}, size_t{1}, B - 1, B, B + 1, 2 * B - 3})
      for (size_t length : {size_t{0}, size_t{1}, B - 1, B, B + 1, 2 * B + 5})
        if (start <= size) ranges.push_back({start, std::min(length, size - start)});
    // An empty input is skipped because the start is taken modulo size. The + 1 below lets a range
    // run right to the end.
    for (int k = 0; k < 50 && size > 0; ++k) {
      const size_t start = rng() % size;
      ranges.push_back({start, rng() % (size - start + 1)});
    }
    const std::string_view whole = input;
    for (const range& r : ranges)
      EXPECT_EQ(counts.countsOf(whole.substr(r.start, r.length)), byteHistogram(whole.substr(r.start, r.length)))
          << size << " " << r.start << "+" << r.length;
  }
}

TEST(BlockCounts, BytesOutsideTheInputAreCountedDirectly) {
  std::mt19937 rng(7);
  const std::string input = randomBytes(3 * B, rng);
  const blockCounts counts = countedInPieces(input, rng);
  // Has the same length as input but another address and other bytes, so a lookup by size alone
  // would return the wrong counts.
  const std::string other = randomBytes(3 * B, rng);
  EXPECT_EQ(counts.countsOf(other), byteHistogram(other));
  EXPECT_EQ(rangeCounts(nullptr, other), byteHistogram(other));
  EXPECT_EQ(rangeCounts(&counts, input), byteHistogram(input));
}

// Counts of fewer bytes than the input holds describe no input at all.
TEST(BlockCounts, AShortCountIsNeverUsed) {
  std::mt19937 rng(9);
  const std::string input = randomBytes(3 * B, rng);
  blockCounts counts;
  // Two blocks are counted for an input of three, so bind finds the sizes unequal and countsOf
  // must ignore the blocks of 'x'.
  counts.append(std::string(2 * B, 'x'));
  counts.bind(input);
  EXPECT_EQ(counts.countsOf(input), byteHistogram(input));
}

}  // namespace
}  // namespace engine
