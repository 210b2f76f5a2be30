// Counting a pattern: where each of its segments may start, then, from the
// first segment to the last, which of each segment's starts a chain from a
// start of the first reaches. As ClamAV counts, a pattern occurs once for
// each position of its last segment so reached.
#include <algorithm>

#include "internal/clamav/search.h"

namespace clamav {

namespace {

// Farther than any position: the bound of an open-ended gap.
constexpr int64_t kFar = INT64_MAX / 4;

void intersect(window& w, int64_t lo, int64_t hi) {
  w.lo = std::max(w.lo, lo);
  w.hi = std::min(w.hi, hi);
}

}  // namespace

bool scanState::bounds(const pattern& p, std::vector<window>& out) const {
  const DB& d = *db;
  window where;
  if (!windowOf(p.offset, info, where)) return false;
  const int64_t n = size();
  out.assign(p.nseg, window{});
  for (uint32_t i = 0; i < p.nseg; ++i) {
    const segment& seg = d.segments[p.seg + i];
    out[i] = window{0, n - static_cast<int64_t>(seg.length)};
    if (seg.anchor < 0) continue;
    auto it = hits.find(p.seg + i);
    if (it == hits.end() || it->second.empty()) return false;
    intersect(out[i], it->second.front(), it->second.back());
  }
  intersect(out[0], where.lo, where.hi);
  // Each segment starts its own length plus the gap after the one before it.
  for (uint32_t i = 1; i < p.nseg; ++i) {
    const segment& before = d.segments[p.seg + i - 1];
    const segment& seg = d.segments[p.seg + i];
    const int64_t lo = out[i - 1].lo + before.length + seg.gapMin;
    const int64_t hi = seg.gapMax == kUnbounded ? kFar : out[i - 1].hi + before.length + seg.gapMax;
    intersect(out[i], lo, hi);
  }
  for (uint32_t i = p.nseg - 1; i-- > 0;) {
    const segment& seg = d.segments[p.seg + i];
    const segment& after = d.segments[p.seg + i + 1];
    const int64_t lo = after.gapMax == kUnbounded ? -kFar : out[i + 1].lo - seg.length - after.gapMax;
    intersect(out[i], lo, out[i + 1].hi - seg.length - after.gapMin);
  }
  return std::ranges::all_of(out, [](const window& w) { return w.lo <= w.hi; });
}

int64_t scanState::count(uint32_t index, bool plain) {
  const pattern& p = db->patterns[index];
  std::vector<window> ranges;
  if (!bounds(p, ranges)) return 0;
  searchUnanchored({&index, 1});  // what a search of many patterns has not done already
  if (expired) return 0;
  return completing(p, ranges, plain);
}

// With the stage's memory spent, what was verified before still proves an
// occurrence: only what a pattern would newly hold fails it.
int64_t scanState::completing(const pattern& p, const std::vector<window>& ranges, bool plain) {
  const DB& d = *db;
  auto listOf = [&](uint32_t i) -> const hitList* {
    auto it = hits.find(p.seg + i);
    return it == hits.end() ? nullptr : &it->second;
  };
  const hitList* before = listOf(0);  // where the segment before the one decided may start
  if (!before) return 0;
  window beforeRange = ranges[0];
  if (p.nseg == 1) {
    if (plain) return hitCursor(*before, beforeRange.lo, beforeRange.hi).seek(beforeRange.lo) >= 0 ? 1 : 0;
    return static_cast<int64_t>(before->countIn(beforeRange.lo, beforeRange.hi));
  }
  hitList reached;  // the starts of the segment decided that a chain from the first reaches
  size_t charged = 0;
  uint64_t steps = 0;
  bool cut = false, found = false;
  for (uint32_t i = 1; i < p.nseg && !cut; ++i) {
    const hitList* list = listOf(i);
    if (!list) {
      refund(charged);
      return 0;
    }
    const segment& previous = d.segments[p.seg + i - 1];
    const segment& seg = d.segments[p.seg + i];
    const int64_t nearest = previous.length + seg.gapMin;
    const int64_t farthest = seg.gapMax == kUnbounded ? kFar : previous.length + seg.gapMax;
    // Whether a plain pattern occurs needs no list of where it ends.
    const bool existence = plain && i + 1 == p.nseg;
    hitList decided;
    hitCursor preceding(*before, beforeRange.lo, beforeRange.hi);
    forEachIn(*list, ranges[i].lo, ranges[i].hi, [&](int64_t h) {
      if (++steps % 65536 == 0 && late()) {
        cut = true;
        return false;
      }
      const int64_t q = preceding.seek(h - farthest);
      if (q < 0 || q > h - nearest) return true;
      if (existence) {
        found = true;
        return false;
      }
      const size_t added = decided.append(static_cast<uint32_t>(h));
      charged += added;
      cut = !charge(added);
      return !cut;
    });
    reached = std::move(decided);
    if (reached.empty()) break;
    before = &reached;
    beforeRange = ranges[i];
  }
  refund(charged);
  if (cut) return 0;
  return plain ? found : static_cast<int64_t>(reached.size());
}

}  // namespace clamav
