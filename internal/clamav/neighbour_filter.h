// The neighbour filter of the anchor tables. Many segments can share an
// anchor window (two literal bytes in a row are enough to anchor one, and a
// segment whose only literal run is four bytes keeps its window however many
// share it), and verifying all of them wherever the window occurs would make
// a position's work grow with the run. Instead, each segment of a long run is
// filed by the bytes it allows at one offset next to its window (the one that
// spreads the run best): at a position, a byte read at each offset the run
// uses picks the segments worth verifying, plus those no nearby byte narrows.
//
// The same filing serves any run of items found through one window: the
// anchor tables' runs (made once per DB from its tables alone, with the
// summary, never stored in a cache file) and the second walk's classes that
// share a search key (key_groups.h). Once made it is only read, by any number
// of threads. It holds at most 32 bucket places a filed item and a few words
// a run.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/clamav/program.h"
#include "internal/clamav/twins.h"

namespace clamav {

struct DB;

class neighbourFilter {
 public:
  // The filter of the run of one key: its filed segments by offset, and
  // those no byte near the window narrows.
  struct filedRun {
    uint32_t setsFrom, setsTo;    // into sets_
    uint32_t unfilteredFrom, unfilteredTo;  // into unfiltered_
  };

  // Runs shorter than this are tried whole: their buckets would cost more
  // than the few verifications they spare.
  static constexpr size_t kMinFiltered = 4;

  // What is filed of an item: the segment that its window lies in.
  struct item {
    uint32_t id = 0;  // what forAllowed hands back
    std::string_view program;
    bool noCase = false;
    int64_t at = 0;  // where its window begins in its segment
    int64_t length = 0;
  };

  neighbourFilter() = default;
  // Filters the runs of the anchor tables with enough entries worth trying
  // (twins through their heads only, see segmentTwins).
  neighbourFilter(const DB& db, const segmentTwins& twins);

  // Files a run of items whose windows are width bytes wide and read the
  // same; its number, or none when the run is too short or no item can be
  // filed (the run is then tried whole).
  std::optional<uint32_t> addRun(std::span<const item> items, int32_t width);
  const filedRun& run(uint32_t number) const { return runs_[number]; }

  // The filter of the run of table that begins at entry first, or null when
  // its entries worth trying are all tried.
  const filedRun* find(anchorTable table, size_t first) const {
    const std::vector<uint32_t>& runs = runOf_[table];
    return first < runs.size() && runs[first] != 0 ? &runs_[runs[first] - 1] : nullptr;
  }

  // With the run's window at data[at], calls visit(id) once for each of its
  // items that the bytes next to the window allow: every one whose segment
  // fits within data and that verify could accept there, and maybe others. A
  // byte outside data rules out only items whose segment reaches outside it.
  template <class Visit>
  void forAllowed(const filedRun& r, std::string_view data, size_t at, Visit&& visit) const {
    for (uint32_t k = r.unfilteredFrom; k < r.unfilteredTo; ++k) visit(unfiltered_[k]);
    for (uint32_t k = r.setsFrom; k < r.setsTo; ++k) {
      const byteBuckets& set = sets_[k];
      const int64_t q = static_cast<int64_t>(at) + set.offset;
      if (q < 0 || q >= static_cast<int64_t>(data.size())) continue;
      const auto b = static_cast<uint8_t>(data[static_cast<size_t>(q)]);
      if (!set.bytes.has(b)) continue;
      const uint32_t bucket = set.firstBound + set.rank(b);
      for (uint32_t i = bounds_[bucket]; i < bounds_[bucket + 1]; ++i) visit(filed_[i]);
    }
  }

 private:
  // The segments of one run filed at one offset from the window, in a bucket
  // for each byte one of them allows there.
  struct byteBuckets {
    int32_t offset = 0;
    byteSet bytes;             // the bytes with a bucket
    uint16_t before[4] = {};   // buckets of the bytes below each word of bytes
    uint32_t firstBound = 0;   // its buckets' bounds into filed_: bounds_[firstBound...]
    // The bucket of b, counted from the set's first; b must be in bytes.
    uint32_t rank(uint8_t b) const {
      const uint64_t below = bytes.words[b >> 6] & ((uint64_t{1} << (b & 63)) - 1);
      return before[b >> 6] + static_cast<uint32_t>(__builtin_popcountll(below));
    }
  };

  // Adds the buckets at one offset for the bytes of load (segments a byte),
  // with room for them in filed_; their bounds are left at their ends.
  void addSet(int32_t offset, const std::array<uint32_t, 256>& load);

  std::vector<uint32_t> runOf_[4];  // by anchorTable, by entry: 1 + the filter of the run it begins, or 0
  std::vector<filedRun> runs_;
  std::vector<byteBuckets> sets_;
  std::vector<uint32_t> bounds_;  // bucket bounds into filed_
  std::vector<uint32_t> filed_;       // items, in buckets
  std::vector<uint32_t> unfiltered_;  // items tried wherever their window is
};

}  // namespace clamav
