/*
 * Groups interchangeable segments under each anchor key so that one of them can stand for the
 * rest. The constructor walks each anchor table run by run, sorts a run's segments to bring twins
 * together, records each class with addClass and then lets keepRun list the entries still worth
 * trying. That order matters, because keepRun asks passedOver, which reads the bits addClass sets.
 * Afterwards the lookups only read these tables.
 */
#include "internal/clamav/twins.h"

#include <algorithm>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/db.h"

namespace clamav {

namespace {

// Orders the segments of one anchor key so that twins are next to each
// other, the lowest index first.
struct twinOrder {
  const DB& db;
  auto key(uint32_t s) const {
    const segment& seg = db.segments[s];
    return std::tuple(db.program(seg), seg.anchor, db.segTarget[s]);
  }
  // The index breaks ties, so the first member of a class, its head, is the lowest.
  bool operator()(uint32_t a, uint32_t b) const { return std::pair(key(a), a) < std::pair(key(b), b); }
};

}  // namespace

segmentTwins::segmentTwins(const DB& db) {
  const twinOrder order{db};
  std::vector<uint32_t> run;
  // Indexed by anchorTable, so the order here must follow that enum.
  const std::span<const uint64_t> tables[] = {db.anchors4, db.anchors4i, db.anchors2, db.anchors2i};
  for (const anchorTable table : {kAnchors4, kAnchors4i, kAnchors2, kAnchors2i}) {
    const std::span<const uint64_t> entries = tables[table];
    for (size_t i = 0, end; i < entries.size(); i = end) {
      // Entries of one key must be adjacent in the table, since a run ends at the first different
      // key.
      for (end = i + 1; end < entries.size() && entryKey(entries[end]) == entryKey(entries[i]);) ++end;
      if (end - i < 2) continue;
      run.clear();
      for (size_t k = i; k < end; ++k) run.push_back(entrySegment(entries[k]));
      std::sort(run.begin(), run.end(), order);
      for (size_t a = 0, b; a < run.size(); a = b) {
        for (b = a + 1; b < run.size() && order.key(run[b]) == order.key(run[a]);) ++b;
        if (b - a > 1) addClass(std::span<const uint32_t>(run).subspan(a, b - a));
      }
      keepRun(table, entries, i, end);
    }
  }
}

void segmentTwins::keepRun(anchorTable table, std::span<const uint64_t> entries, size_t first, size_t end) {
  const auto from = static_cast<uint32_t>(runEntries_.size());
  for (size_t k = first; k < end; ++k) {
    if (!passedOver(entrySegment(entries[k]))) runEntries_.push_back(static_cast<uint32_t>(k));
  }
  if (runEntries_.size() - from == end - first) {
    // Dropping the indexes just added leaves the start bit unset, which entriesToTry reports as an
    // empty span. For entries 10 to 12 with 11 passed over, 10 and 12 stay instead.
    runEntries_.resize(from);  // no twin here: the run is tried whole
    return;
  }
  setBit(runStarts_[table], first);
  // Runs are visited from the front of the table, so this list is ascending by first, as the
  // search in entriesToTry needs.
  runs_[table].push_back(keptRun{first, from, static_cast<uint32_t>(runEntries_.size())});
}

std::span<const uint32_t> segmentTwins::entriesToTry(anchorTable table, size_t first) const {
  if (!bit(runStarts_[table], first)) return {};
  // The bit was set together with a stored run, so the search lands exactly on it.
  const auto run = std::ranges::lower_bound(runs_[table], first, {}, &keptRun::first);
  return std::span<const uint32_t>(runEntries_).subspan(run->from, run->to - run->from);
}

void segmentTwins::addClass(std::span<const uint32_t> members) {
  const uint32_t head = members.front();
  setBit(heads_, head);
  for (uint32_t s : members.subspan(1)) {
    setBit(passed_, s);
    headOf_.emplace(s, head);
  }
  const auto first = static_cast<uint32_t>(members_.size());
  members_.insert(members_.end(), members.begin(), members.end());
  // The head's bit and its class are stored together, so classOf can use at once it has seen the
  // bit.
  classes_.emplace(head, std::pair{first, static_cast<uint32_t>(members_.size())});
}

std::span<const uint32_t> segmentTwins::classOf(uint32_t s) const {
  // A passed-over twin gets an empty span too; headOf leads from it to the class.
  if (!bit(heads_, s)) return {};
  const auto [first, end] = classes_.at(s);
  return std::span<const uint32_t>(members_).subspan(first, end - first);
}

}  // namespace clamav
