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

window hullOf(const window& a, const window& b) {
  if (a.lo > a.hi) return b;
  return window{std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

}  // namespace

uint32_t chainSearch::classOf(std::string_view program, bool noCase, int64_t length) {
  auto [slot, fresh] = classIndex_.try_emplace({program, noCase}, static_cast<uint32_t>(classes_.size()));
  if (fresh) {
    classes_.push_back(segClass{.program = program, .noCase = noCase, .length = length,
                                .key = pickKey(program, noCase)});
  }
  return slot->second;
}

uint32_t chainSearch::stepAfter(uint32_t parent, uint32_t gapMin, uint32_t gapMax, uint32_t cls, window within) {
  if (parent == kNone) gapMin = gapMax = 0;
  auto [slot, fresh] = stepIndex_.try_emplace({parent, gapMin, gapMax, cls, within.lo, within.hi},
                                              static_cast<uint32_t>(nodes_.size()));
  const uint32_t s = slot->second;
  if (!fresh) return s;
  nodes_.push_back(node{.cls = cls, .parent = parent, .gapMin = gapMin, .gapMax = gapMax, .within = within,
                        .length = classes_[cls].length});
  if (parent == kNone) {
    classes_[cls].firsts.push_back(s);
    return s;
  }
  node& before = nodes_[parent];
  before.keyAfter = std::max<int64_t>(before.keyAfter, classes_[cls].key.at);
  if (gapMax == kUnbounded) {
    before.opens.emplace_back(within, s);
    return s;
  }
  before.disarmed.push_back(s);
  before.bounded = true;
  before.reachAfter = std::max<int64_t>(before.reachAfter, before.length + gapMax);
  return s;
}

void chainSearch::add(uint32_t index, bool plain) {
  const DB& d = *state_.db;
  const pattern& p = d.patterns[index];
  std::vector<window> ranges;
  window where;
  if (p.nseg < 2 || !boundsOf(state_, p, ranges) || !windowOf(p.offset, state_.info, where)) return;
  const auto at = static_cast<uint32_t>(chains_.size());
  chain ch{.pattern = index, .plain = plain};
  const bool noCase = p.flags & kPatternNoCase;
  uint32_t parent = kNone;
  for (uint32_t i = 0; i < p.nseg; ++i) {
    const segment& seg = d.segments[p.seg + i];
    const uint32_t cls = classOf(d.program(seg), noCase, seg.length);
    // The second segment takes only starts of the first within the offset window.
    const window within = i == 1 ? where : window{-kFar, kFar};
    const uint32_t s = stepAfter(parent, seg.gapMin, seg.gapMax, cls, within);
    node& n = nodes_[s];
    n.range = hullOf(n.range, ranges[i]);
    segClass& c = classes_[cls];
    if (n.live++ == 0) ++c.live;
    c.hull = hullOf(c.hull, ranges[i]);
    ch.path.push_back(s);
    parent = s;
  }
  node& last = nodes_[parent];
  last.ends.push_back(at);
  ++last.liveEnds;
  if (plain) ++last.plainEnds;
  chains_.push_back(std::move(ch));
  ++live_;
}

std::vector<chainSearch::decided> chainSearch::outcomes() const {
  std::vector<decided> out;
  out.reserve(chains_.size());
  for (const chain& ch : chains_) out.push_back(decided{ch.pattern, ch.done ? ch.count : nodes_[ch.path.back()].count});
  return out;
}

void chainSearch::dropPassed(node& s, int64_t foundAt) {
  // Every step after s is found at or past foundAt, so it starts no earlier
  // than foundAt - keyAfter, and a start of s reaches it only within
  // reachAfter.
  state_.refund(s.starts.dropBelow(foundAt - s.keyAfter - s.reachAfter));
}

bool chainSearch::continues(const node& s, int64_t h, int64_t foundAt) {
  if (s.parent == kNone) return true;
  node& before = nodes_[s.parent];
  // The starts of the step before that reach h and lie within its window.
  const int64_t latest = std::min(h - before.length - s.gapMin, s.within.hi);
  if (s.gapMax == kUnbounded) return s.from >= 0 && s.from <= latest;
  const int64_t earliest = std::max(h - before.length - s.gapMax, s.within.lo);
  if (before.first < 0 || earliest > latest) return false;
  dropPassed(before, foundAt);
  return before.starts.meets(earliest, latest);
}

void chainSearch::event(segClass& c, int64_t h) {
  needed_.clear();
  steps_ += c.firsts.size() + c.armed.size();
  const int64_t foundAt = h + c.key.at;
  // Starts of a class come in ascending order: one past a step's range is
  // past it for good.
  auto passed = [&](const node& n) { return n.live == 0 || h > n.range.hi; };
  for (size_t k = 0; k < c.firsts.size();) {
    const uint32_t s = c.firsts[k];
    if (passed(nodes_[s])) {
      c.firsts[k] = c.firsts.back();
      c.firsts.pop_back();
      continue;
    }
    ++k;
    if (h >= nodes_[s].range.lo) needed_.push_back(s);
  }
  for (size_t k = 0; k < c.armed.size();) {
    const uint32_t s = c.armed[k];
    node& n = nodes_[s];
    node& before = nodes_[n.parent];
    const bool beyond = n.gapMax != kUnbounded && h > before.last + before.length + n.gapMax;
    if (passed(n) || beyond) {
      // Beyond the reach of the step before, until it is reached again.
      if (!passed(n)) before.disarmed.push_back(s);
      c.armed[k] = c.armed.back();
      c.armed.pop_back();
      continue;
    }
    ++k;
    if (h >= n.range.lo && continues(n, h, foundAt)) needed_.push_back(s);
  }
  if (needed_.empty()) return;
  if (!verify(c.program, state_.data, static_cast<uint64_t>(h - state_.dataAt), c.noCase)) return;
  for (const uint32_t s : needed_) {
    if (nodes_[s].live > 0) reached(s, h, foundAt);
  }
}

void chainSearch::reached(uint32_t s, int64_t h, int64_t foundAt) {
  node& n = nodes_[s];
  if (n.liveEnds > 0) {
    ++n.count;
    for (size_t k = 0; k < n.ends.size() && n.plainEnds > 0; ++k) {
      chain& ch = chains_[n.ends[k]];
      if (ch.plain && !ch.done) finish(ch);
    }
  }
  if (n.first < 0) n.first = h;
  n.last = h;
  for (const uint32_t after : n.disarmed) {
    if (nodes_[after].live > 0) classes_[nodes_[after].cls].armed.push_back(after);
  }
  n.disarmed.clear();
  armOpens(n, h);
  if (n.bounded) {
    dropPassed(n, foundAt);
    state_.charge(n.starts.add(h, h));
  } else if (n.liveEnds == 0 && n.opensAt == n.opens.size()) {
    // Nothing ends here and every step after it over an open gap has its
    // first start: no later start of this step can change an outcome.
    n.range = kRetired;
  }
}

void chainSearch::armOpens(node& n, int64_t h) {
  if (!n.opensSorted) {
    std::sort(n.opens.begin(), n.opens.end(), [](const auto& a, const auto& b) { return a.first.lo < b.first.lo; });
    n.opensSorted = true;
  }
  // Starts come in ascending order: a window that begins at or before h
  // either holds h, its first start, or ended with none.
  for (; n.opensAt < n.opens.size() && n.opens[n.opensAt].first.lo <= h; ++n.opensAt) {
    const auto& [within, s] = n.opens[n.opensAt];
    node& next = nodes_[s];
    if (h > within.hi || next.live == 0) continue;
    next.from = h;
    classes_[next.cls].armed.push_back(s);
  }
}

void chainSearch::finish(chain& ch) {
  ch.done = true;
  node& last = nodes_[ch.path.back()];
  ch.count = last.count;
  --last.liveEnds;
  if (ch.plain) --last.plainEnds;
  --live_;
  for (const uint32_t s : ch.path) {
    node& n = nodes_[s];
    if (--n.live > 0) continue;
    state_.refund(n.starts.dropBelow(INT64_MAX));
    --classes_[n.cls].live;
  }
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
