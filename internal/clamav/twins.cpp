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
  bool operator()(uint32_t a, uint32_t b) const { return std::pair(key(a), a) < std::pair(key(b), b); }
};

}  // namespace

segmentTwins::segmentTwins(const DB& db) {
  const twinOrder order{db};
  std::vector<uint32_t> run;
  for (const auto* table : {&db.anchors4, &db.anchors4i, &db.anchors2, &db.anchors2i}) {
    const std::span<const uint64_t> entries = *table;
    for (size_t i = 0, end; i < entries.size(); i = end) {
      for (end = i + 1; end < entries.size() && entryKey(entries[end]) == entryKey(entries[i]);) ++end;
      if (end - i < 2) continue;
      run.clear();
      for (size_t k = i; k < end; ++k) run.push_back(entrySegment(entries[k]));
      std::sort(run.begin(), run.end(), order);
      for (size_t a = 0, b; a < run.size(); a = b) {
        for (b = a + 1; b < run.size() && order.key(run[b]) == order.key(run[a]);) ++b;
        if (b - a > 1) addClass(std::span<const uint32_t>(run).subspan(a, b - a));
      }
    }
  }
}

void segmentTwins::addClass(std::span<const uint32_t> members) {
  const uint32_t head = members.front();
  const size_t words = std::max<size_t>(passed_.size(), members.back() / 64 + 1);
  passed_.resize(words);
  heads_.resize(words);
  heads_[head / 64] |= uint64_t{1} << (head % 64);
  for (uint32_t s : members.subspan(1)) passed_[s / 64] |= uint64_t{1} << (s % 64);
  const auto first = static_cast<uint32_t>(members_.size());
  members_.insert(members_.end(), members.begin(), members.end());
  classes_.emplace(head, std::pair{first, static_cast<uint32_t>(members_.size())});
}

std::span<const uint32_t> segmentTwins::classOf(uint32_t s) const {
  if (!bit(heads_, s)) return {};
  const auto [first, end] = classes_.at(s);
  return std::span<const uint32_t>(members_).subspan(first, end - first);
}

}  // namespace clamav
