// Twins: anchored segments of different patterns with the same program,
// anchor window, case rule and target, filed under the same anchor key. The
// first of a class, its head, is verified once at a position for all of
// them; the anchor entries of the others are passed over. Made once per DB,
// from its tables alone, and then only read.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace clamav {

struct DB;

class segmentTwins {
 public:
  segmentTwins() = default;
  explicit segmentTwins(const DB& db);

  bool empty() const { return classes_.empty(); }
  // Whether s is a twin whose head stands for it.
  bool passedOver(uint32_t s) const { return bit(passed_, s); }
  // The class s heads (s first), or an empty span when s has no twin.
  std::span<const uint32_t> classOf(uint32_t s) const;

 private:
  static bool bit(const std::vector<uint64_t>& bits, uint32_t s) {
    return s / 64 < bits.size() && (bits[s / 64] >> (s % 64) & 1);
  }
  void addClass(std::span<const uint32_t> members);

  std::vector<uint64_t> passed_, heads_;  // a bit per segment
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> classes_;  // head -> members_[first, end)
  std::vector<uint32_t> members_;
};

}  // namespace clamav
