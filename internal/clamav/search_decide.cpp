// After the anchor pass: patterns of one segment decided by their notes,
// patterns of several by the second walk (chains.h).
#include <algorithm>

#include "internal/clamav/chains.h"
#include "internal/clamav/search.h"

namespace clamav {

namespace {

// The cast comes before the shift so that a large owner keeps its high bits: owner 3, sub 2 gives
// 3 * 65536 + 2 = 196610.
uint64_t subKey(const pattern& p) { return static_cast<uint64_t>(p.owner) << 16 | p.sub; }

// Patterns arrive in the order their segments were first met, not by index, so each candidate is
// compared with the best so far.
void lowest(std::optional<uint32_t>& best, uint32_t p) {
  if (!best || p < *best) best = p;
}

}  // namespace

stageOutcome scanState::decideAll() {
  const DB& d = *db;
  stageOutcome out;
  std::vector<uint32_t> several;
  for (uint32_t s : touched_) {
    const segmentNote& n = *noteOf(s);
    const uint32_t index = d.segments[s].pattern;
    const pattern& p = d.patterns[index];
    if (p.nseg > 1) {
      // One verified segment is only a hint here; the chain search decides whether the whole
      // pattern occurs.
      if (n.first >= 0) several.push_back(index);
    } else if (n.count > 0) {
      if (p.flags & kPatternSubSig) out.counts[subKey(p)] += static_cast<int64_t>(n.count);
      else lowest(out.body, index);
    }
  }
  // A pattern with two verified segments was pushed twice; unique drops only adjacent duplicates,
  // hence the sort.
  std::sort(several.begin(), several.end());
  several.erase(std::unique(several.begin(), several.end()), several.end());
  // Once a body pattern is found, only a lower one can change the answer.
  chainSearch chains(*this, out.body);
  for (uint32_t index : several) {
    const bool subsig = d.patterns[index].flags & kPatternSubSig;
    // With body 40 found, body pattern 12 is still tried but 57 is not, nor is any sub-signature,
    // so counts may then be partial.
    if (!out.body || (!subsig && index < *out.body)) chains.add(index, !subsig);
  }
  chains.run();
  for (const auto& [index, count] : chains.outcomes()) {
    if (count <= 0) continue;
    const pattern& p = d.patterns[index];
    if (p.flags & kPatternSubSig) out.counts[subKey(p)] += count;
    else lowest(out.body, index);
  }
  return out;
}

int64_t scanState::count(uint32_t index, bool plain) {
  const pattern& p = db->patterns[index];
  if (p.nseg == 1) {
    const segmentNote* n = noteOf(p.seg);
    // No note means the anchor pass never met the segment, which counts as 0.
    const int64_t found = n ? static_cast<int64_t>(n->count) : 0;
    return plain ? std::min<int64_t>(found, 1) : found;
  }
  chainSearch chains(*this, std::nullopt);
  chains.add(index, plain);
  chains.run();
  const auto decided = chains.outcomes();
  return decided.empty() ? 0 : decided.front().count;
}

}  // namespace clamav
