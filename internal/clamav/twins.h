// Twins: anchored segments of different patterns with the same program,
// anchor window, case rule and target, filed under the same anchor key. The
// first of a class, its head, is verified once at a position for all of
// them; the anchor entries of the others are not even tried: a run of one
// key that holds twins has a list of the entries worth trying. Made once
// per DB, from its tables alone, and then only read.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace clamav {

struct DB;

// The anchor tables, in the order the twins keep their runs.
enum anchorTable : int { kAnchors4 = 0, kAnchors4i = 1, kAnchors2 = 2, kAnchors2i = 3 };

class segmentTwins {
 public:
  segmentTwins() = default;
  explicit segmentTwins(const DB& db);

  // Whether s is a twin whose head stands for it.
  bool passedOver(uint32_t s) const { return bit(passed_, s); }
  // The class s heads (s first), or an empty span when s has no twin.
  std::span<const uint32_t> classOf(uint32_t s) const;
  // The head of the class of s (s itself when it is a head or has no twin).
  uint32_t headOf(uint32_t s) const { return passedOver(s) ? headOf_.at(s) : s; }
  // The entries worth trying (indexes into the table) of the run of one key
  // that begins at entry first, or an empty span when the run holds no twin
  // and every entry is worth trying.
  std::span<const uint32_t> entriesToTry(anchorTable table, size_t first) const;

 private:
  static bool bit(const std::vector<uint64_t>& bits, size_t i) {
    return i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1);
  }
  static void setBit(std::vector<uint64_t>& bits, size_t i) {
    bits.resize(std::max(bits.size(), i / 64 + 1));
    bits[i / 64] |= uint64_t{1} << (i % 64);
  }
  void addClass(std::span<const uint32_t> members);
  void keepRun(anchorTable table, std::span<const uint64_t> entries, size_t first, size_t end);

  std::vector<uint64_t> passed_, heads_;  // a bit per segment
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> classes_;  // head -> members_[first, end)
  std::unordered_map<uint32_t, uint32_t> headOf_;                          // passed-over twin -> head
  std::vector<uint32_t> members_;
  // Per table: a bit per entry that begins a run holding twins, and those
  // runs' entries worth trying.
  struct keptRun {
    size_t first;      // the run's first entry
    uint32_t from, to;  // its entries worth trying: runEntries_[from, to)
  };
  std::vector<uint64_t> runStarts_[4];
  std::vector<keptRun> runs_[4];  // ascending by first
  std::vector<uint32_t> runEntries_;
};

}  // namespace clamav
