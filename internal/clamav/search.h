// Finding body patterns in a buffer. One anchor pass verifies the anchored
// segments at every position and keeps every position verified; the
// unanchored segments of the patterns that may occur are then searched by
// their keys; a pattern is decided forward, from its first segment to its
// last, and counted, as ClamAV counts, once for each start of its last
// segment that completes it. Work grows with the buffer and the positions verified,
// never with the number of patterns times the buffer's length.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/clamav/db.h"
#include "internal/clamav/hit_list.h"
#include "internal/clamav/source.h"
#include "internal/clamav/target.h"

namespace clamav {

// Runs of verified positions one body stage may hold at once (12 bytes each):
// 24 MiB, reached only where segments occur at millions of places at no
// fixed stride.
inline constexpr int64_t kMaxHitRuns = int64_t{1} << 21;

// The search key of an unanchored segment: 1 to 8 literal bytes at offset at
// of the segment, compared after lower() when the pattern ignores case.
struct segKey {
  bool ok = false;
  bool fold = false;
  uint32_t at = 0;
  std::string lit;  // folded when fold is set

  // The first position from f to g at which the key occurs within data, or -1.
  int64_t next(std::string_view data, int64_t f, int64_t g) const;
  // Whether the key occurs at position q of data, which holds its bytes.
  bool occursAt(std::string_view data, size_t q) const;
};

segKey pickKey(std::string_view program, bool caseInsensitive);

// The runs of verified positions a stage's scans may still add; shared by
// the two tasks of a split anchor pass.
struct hitBudget {
  explicit hitBudget(int64_t runs) : runsLeft(runs) {}
  std::atomic<int64_t> runsLeft;
};

// One body stage's search. Positions are offsets in the stage's whole
// buffer of size() bytes; data holds the bytes from dataAt on, either the
// whole buffer (source null) or one window of the source, which supplies
// any other range on demand. A state belongs to one thread.
struct scanState {
  using clock = std::chrono::steady_clock;

  clock::time_point deadline;
  bool expired = false;
  // Set when the positions verified outgrew the budget: the stage is cut short.
  bool overflowed = false;
  const DB* db = nullptr;
  std::string_view data;
  int64_t dataAt = 0;
  byteSource* source = nullptr;
  int64_t length = 0;       // the whole buffer's size when source is set
  size_t chunk = SIZE_MAX;  // the most positions a window or a read of the source spans
  fileInfo info;
  bool normal = false;
  std::shared_ptr<hitBudget> budget = std::make_shared<hitBudget>(kMaxHitRuns);
  // Every verified start per segment: anchored segments after the anchor
  // pass, unanchored ones within their bounds once searched.
  std::unordered_map<uint32_t, hitList> hits;
  // PCRE text cache: the transcoded buffer from textLo on.
  bool hasText = false;
  std::string text;
  int64_t textLo = 0, textHi = 0;

  bool late();
  // Whether the stage was cut short by its deadline or its memory bound.
  bool cutShort() const { return expired || overflowed; }
  int64_t size() const { return source ? length : static_cast<int64_t>(data.size()); }
  // Bytes [lo, hi) of the whole buffer: from data when it holds them, else read
  // from the source into a scratch buffer that the next call may replace.
  std::string_view bytes(int64_t lo, int64_t hi);

  // Fills hits for anchors at positions [a, b) of data; large ranges run in two tasks.
  void anchorPass(size_t a, size_t b);
  void anchorRange(size_t a, size_t e);
  // The anchor pass over the whole buffer, a window of the source at a time.
  void anchorPassAll();
  // Searches, in one go, the unanchored segments of these patterns.
  void searchUnanchored(std::span<const uint32_t> patterns);
  // Occurrences of pattern p whose first segment starts within the window its
  // offset allows: the starts of its last segment that complete it; with
  // plain set, 1 as soon as one does.
  int64_t count(uint32_t p, bool plain);

 private:
  struct keyJob {
    uint32_t seg;
    segKey key;
    window range;
  };

  std::string scratch_;
  std::string held_;  // the window of the source that data views
  std::unordered_set<uint32_t> searched_;

  bool wanted(uint8_t target) const;
  // Bounds of each segment's start (one window a segment) from the pattern's
  // offset window, its gaps and its anchored segments' hits; false when the
  // pattern cannot occur.
  bool bounds(const pattern& p, std::vector<window>& out) const;
  // Adds runs to the stage's account; false, with overflowed set, past the budget.
  bool charge(size_t runs);
  void refund(size_t runs) { budget->runsLeft.fetch_add(static_cast<int64_t>(runs), std::memory_order_relaxed); }
  void tryEntry(uint32_t seg, size_t pos);
  void probe4(std::span<const uint64_t> entries, std::span<const uint32_t> index, std::span<const uint64_t> ext,
              uint32_t key, size_t pos, bool fold);
  // Points data at the bytes [a - before, b + after) of the buffer, clipped.
  void hold(int64_t a, int64_t b, int64_t before, int64_t after);
  // Verifies segment seg at every start in range where its key occurs (at
  // every start when it has none).
  void searchRange(uint32_t seg, const segKey& key, const window& range);
  // Searches the keys of many segments in one walk over their ranges.
  void keyPass(std::span<const keyJob> jobs);
  // The starts of pattern p's last segment that complete it, within its bounds.
  int64_t completing(const pattern& p, const std::vector<window>& ranges, bool plain);
};

}  // namespace clamav
