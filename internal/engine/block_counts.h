// Byte counts of an input kept per fixed block, counted once as the input is
// read, so that the counts of any range of it (its head, the whole, each
// section of a program) cost a sum of block counts and two short edges
// instead of another pass over the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/engine/byte_stats.h"

namespace engine {

class blockCounts {
 public:
  static constexpr size_t kBlock = size_t{64} << 10;

  // Counts the next bytes of the input, in order; pieces may be of any size.
  void append(std::string_view piece);
  // Ties the counts to the input they describe, once it is read whole: its
  // size must be the sum of the pieces, and its bytes must not change while
  // the counts are used. Until then every range is counted directly.
  void bind(std::string_view input);

  // The counts of bytes. A range inside the bound input (by address) comes
  // from the blocks; any other bytes are counted directly.
  byteCounts countsOf(std::string_view bytes) const;

 private:
  std::vector<std::array<uint32_t, 256>> blocks_;
  size_t appended_ = 0;
  std::string_view input_;
  bool bound_ = false;
};

// The counts of bytes, from counts when there are some.
byteCounts rangeCounts(const blockCounts* counts, std::string_view bytes);

}  // namespace engine
