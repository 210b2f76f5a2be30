// Deciding patterns where their segments are found (see chains.h).
#include "internal/clamav/chains.h"

#include <algorithm>

#include "internal/clamav/program.h"

namespace clamav {

namespace {

void intersect(window& w, int64_t lo, int64_t hi) {
  w.lo = std::max(w.lo, lo);
  w.hi = std::min(w.hi, hi);
}

// Bounds of each segment's start (one window a segment) from the pattern's
// offset window, its gaps and where the anchor pass verified its anchored
// segments; false when the pattern cannot occur.
bool boundsOf(const scanState& state, const pattern& p, std::vector<window>& out) {
  const DB& d = *state.db;
  window where;
  if (!windowOf(p.offset, state.info, where)) return false;
  const int64_t n = state.size();
  out.assign(p.nseg, window{});
  for (uint32_t i = 0; i < p.nseg; ++i) {
    const segment& seg = d.segments[p.seg + i];
    out[i] = window{0, n - static_cast<int64_t>(seg.length)};
    if (seg.anchor < 0) continue;
    const window verified = state.verifiedSpan(p.seg + i);
    if (verified.lo > verified.hi) return false;
    intersect(out[i], verified.lo, verified.hi);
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

// No start of the segment is needed any more.
constexpr window kRetired{0, -1};

}  // namespace

void chainSearch::add(uint32_t index, bool plain) {
  const DB& d = *state_.db;
  const pattern& p = d.patterns[index];
  chain ch;
  ch.pattern = index;
  ch.plain = plain;
  if (!boundsOf(state_, p, ch.ranges)) return;
  ch.reach.resize(p.nseg);
  ch.keyAt.resize(p.nseg);
  const auto at = static_cast<uint32_t>(chains_.size());
  const bool noCase = p.flags & kPatternNoCase;
  for (uint32_t i = 0; i < p.nseg; ++i) {
    const segment& seg = d.segments[p.seg + i];
    const std::string_view program = d.program(seg);
    auto [slot, fresh] = classIndex_.try_emplace({program, noCase}, static_cast<uint32_t>(classes_.size()));
    if (fresh) {
      classes_.push_back(segClass{.program = program, .noCase = noCase, .length = seg.length,
                                  .key = pickKey(program, noCase)});
    }
    segClass& c = classes_[slot->second];
    const window& r = ch.ranges[i];
    c.hull = c.members.empty() ? r : window{std::min(c.hull.lo, r.lo), std::max(c.hull.hi, r.hi)};
    c.members.push_back(member{at, i});
    ch.keyAt[i] = c.key.at;
  }
  chains_.push_back(std::move(ch));
  ++live_;
}

std::vector<chainSearch::decided> chainSearch::outcomes() const {
  std::vector<decided> out;
  out.reserve(chains_.size());
  for (const chain& ch : chains_) out.push_back(decided{ch.pattern, ch.count});
  return out;
}

void chainSearch::event(segClass& c, int64_t h) {
  needed_.clear();
  steps_ += c.members.size();
  for (size_t k = 0; k < c.members.size();) {
    const member m = c.members[k];
    chain& ch = chains_[m.chain];
    const window& r = ch.ranges[m.seg];
    // Starts of a class come in ascending order: one past a member's range
    // is past it for good.
    if (ch.done || h > r.hi) {
      c.members[k] = c.members.back();
      c.members.pop_back();
      continue;
    }
    ++k;
    if (h < r.lo) continue;
    if (m.seg > 0) {
      reachList& reach = ch.reach[m.seg];
      state_.refund(reach.dropBelow(h));
      if (!reach.holdsFront(h)) continue;
    }
    needed_.push_back(m);
  }
  if (needed_.empty()) return;
  if (!verify(c.program, state_.data, static_cast<uint64_t>(h - state_.dataAt), c.noCase)) return;
  for (const member& m : needed_) {
    chain& ch = chains_[m.chain];
    if (!ch.done) reached(ch, m.seg, h, h + c.key.at);
  }
}

void chainSearch::reached(chain& ch, uint32_t i, int64_t h, int64_t foundAt) {
  const DB& d = *state_.db;
  const pattern& p = d.patterns[ch.pattern];
  if (i + 1 == p.nseg) {
    ++ch.count;
    if (ch.plain) finish(ch);
    return;
  }
  const segment& seg = d.segments[p.seg + i];
  const segment& next = d.segments[p.seg + i + 1];
  reachList& reach = ch.reach[i + 1];
  const int64_t lo = h + seg.length + next.gapMin;
  if (next.gapMax == kUnbounded) {
    // After an open gap only the earliest reached start matters.
    if (reach.empty()) state_.charge(reach.add(lo, kFar));
    ch.ranges[i] = kRetired;
    return;
  }
  // Starts of the next segment are found from here on: spans that end
  // before the first of them can serve none.
  state_.refund(reach.dropBelow(foundAt - ch.keyAt[i + 1]));
  state_.charge(reach.add(lo, h + seg.length + next.gapMax));
}

void chainSearch::finish(chain& ch) {
  ch.done = true;
  --live_;
  for (reachList& reach : ch.reach) state_.refund(reach.dropBelow(INT64_MAX));
  const DB& d = *state_.db;
  if (d.patterns[ch.pattern].flags & kPatternSubSig) return;
  // A body pattern found: only a lower one could still be reported.
  if (best_ && *best_ < ch.pattern) return;
  best_ = ch.pattern;
  for (chain& other : chains_) {
    if (!other.done && (other.pattern > ch.pattern || (d.patterns[other.pattern].flags & kPatternSubSig)))
      finish(other);
  }
}

}  // namespace clamav
