#include "internal/clamav/neighbour_filter.h"

#include <array>
#include <optional>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/db.h"

namespace clamav {

namespace {

// Places next to a window where a segment may be filed, nearest first: the
// byte after it, the byte before it, then one further each way, up to 64
// bytes each way. All lie within the reach a window of the source holds
// around an anchor, being inside the segment.
constexpr size_t kPlaces = 128;

// The offset of a place from the first byte of a window width bytes wide.
int32_t offsetOf(size_t place, int32_t width) {
  const auto step = static_cast<int32_t>(place / 2);
  return place % 2 == 0 ? width + step : -1 - step;
}
// A segment that allows more bytes than this at every offset is not filed:
// it would fill too many buckets and pass too often.
constexpr int kMaxAllowed = 32;
// A byte read that the run does not make yet weighs as much as this many
// allowed bytes: on random data, about what the verifications those bytes
// let through cost.
constexpr int kReadWeight = 8;

template <class Visit>
void forEachByte(const byteSet& set, Visit&& visit) {
  for (int w = 0; w < 4; ++w) {
    for (uint64_t bits = set.words[w]; bits != 0; bits &= bits - 1)
      visit(static_cast<uint8_t>(64 * w + __builtin_ctzll(bits)));
  }
}

// How many segments of a run each byte at each place passes.
struct runLoads {
  std::vector<std::array<uint32_t, 256>> bytes;  // of the places counted
  std::array<int16_t, kPlaces> read;             // into bytes, or -1 where nothing is counted

  runLoads() { read.fill(-1); }
  bool used(size_t slot) const { return read[slot] >= 0; }
  uint32_t load(size_t slot, uint8_t b) const { return used(slot) ? bytes[static_cast<size_t>(read[slot])][b] : 0; }
  std::array<uint32_t, 256>& at(size_t slot) {
    if (!used(slot)) {
      read[slot] = static_cast<int16_t>(bytes.size());
      bytes.emplace_back();
    }
    return bytes[static_cast<size_t>(read[slot])];
  }
};

// The bytes an item allows at each place next to its window, where they are
// few enough to file it by (none elsewhere).
struct placesOf {
  std::array<byteSet, kPlaces> allowed;
  std::array<bool, kPlaces> narrow{};
};

placesOf narrowPlaces(const neighbourFilter::item& item, int32_t width) {
  const std::vector<byteSet> bytes =
      matchBytes(item.program, item.noCase, static_cast<uint64_t>(item.at + width) + kPlaces / 2);
  placesOf places;
  for (size_t slot = 0; slot < kPlaces; ++slot) {
    const int64_t at = item.at + offsetOf(slot, width);
    if (at < 0 || at >= item.length || at >= static_cast<int64_t>(bytes.size())) continue;
    places.allowed[slot] = bytes[static_cast<size_t>(at)];
    places.narrow[slot] = places.allowed[slot].count() <= kMaxAllowed;
  }
  return places;
}

struct filing {
  uint32_t id;
  size_t slot;  // its place next to the window (offsetOf)
  byteSet allowed;
};

// Where an item is best filed: at the place where the bytes it allows are
// allowed there by the fewest items of the run (every item allows a byte
// there, counted in everyone), since a file that holds such a byte passes
// all of them at every occurrence of the window; among equals, at the one
// allowing fewest bytes, then one the run reads already (in chosen), then
// the nearest. None when it allows too many bytes at every place.
std::optional<filing> bestFiling(uint32_t id, const placesOf& places, const runLoads& everyone,
                                 const runLoads& chosen) {
  std::optional<filing> best;
  uint32_t bestShared = 0;
  int bestCost = 0;
  for (size_t slot = 0; slot < kPlaces; ++slot) {
    if (!places.narrow[slot]) continue;
    const byteSet& allowed = places.allowed[slot];
    uint32_t shared = 0;
    forEachByte(allowed, [&](uint8_t b) { shared = std::max(shared, everyone.load(slot, b)); });
    const int cost = allowed.count() + (chosen.used(slot) ? 0 : kReadWeight);
    if (best && (shared > bestShared || (shared == bestShared && cost >= bestCost))) continue;
    best = filing{id, slot, allowed};
    bestShared = shared;
    bestCost = cost;
  }
  return best;
}

}  // namespace

neighbourFilter::neighbourFilter(const DB& db, const segmentTwins& twins) {
  std::vector<item> segments;
  const std::span<const uint64_t> tables[] = {db.anchors4, db.anchors4i, db.anchors2, db.anchors2i};
  for (const anchorTable table : {kAnchors4, kAnchors4i, kAnchors2, kAnchors2i}) {
    const std::span<const uint64_t> entries = tables[table];
    const int32_t width = table == kAnchors4 || table == kAnchors4i ? 4 : 2;
    for (size_t first = 0, end; first < entries.size(); first = end) {
      for (end = first + 1; end < entries.size() && entryKey(entries[end]) == entryKey(entries[first]);) ++end;
      segments.clear();
      auto addSegment = [&](size_t i) {
        const uint32_t s = entrySegment(entries[i]);
        const segment& seg = db.segments[s];
        segments.push_back(item{.id = s, .program = db.program(seg),
                                .noCase = (db.patterns[seg.pattern].flags & kPatternNoCase) != 0,
                                .at = seg.anchor, .length = seg.length});
      };
      if (const std::span<const uint32_t> some = twins.entriesToTry(table, first); !some.empty()) {
        for (uint32_t i : some) addSegment(i);
      } else {
        for (size_t i = first; i < end; ++i) addSegment(i);
      }
      const std::optional<uint32_t> run = addRun(segments, width);
      if (!run) continue;
      std::vector<uint32_t>& runs = runOf_[table];
      if (runs.empty()) runs.resize(entries.size());
      runs[first] = *run + 1;
    }
  }
}

std::optional<uint32_t> neighbourFilter::addRun(std::span<const item> items, int32_t width) {
  if (items.size() < kMinFiltered) return std::nullopt;
  std::vector<placesOf> places;
  places.reserve(items.size());
  runLoads everyone, loads;
  for (const item& it : items) {
    const placesOf& mine = places.emplace_back(narrowPlaces(it, width));
    for (size_t slot = 0; slot < kPlaces; ++slot) {
      if (!mine.narrow[slot]) continue;
      std::array<uint32_t, 256>& load = everyone.at(slot);
      forEachByte(mine.allowed[slot], [&](uint8_t b) { ++load[b]; });
    }
  }
  std::vector<filing> filings;
  const auto unfilteredFrom = static_cast<uint32_t>(unfiltered_.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::optional<filing> f = bestFiling(items[i].id, places[i], everyone, loads);
    if (!f) {
      unfiltered_.push_back(items[i].id);
      continue;
    }
    std::array<uint32_t, 256>& load = loads.at(f->slot);
    forEachByte(f->allowed, [&](uint8_t b) { ++load[b]; });
    filings.push_back(*f);
  }
  if (filings.empty()) {
    unfiltered_.resize(unfilteredFrom);
    return std::nullopt;
  }
  std::array<uint32_t, kPlaces> setOf{};
  const auto setsFrom = static_cast<uint32_t>(sets_.size());
  for (size_t slot = 0; slot < kPlaces; ++slot) {
    if (!loads.used(slot)) continue;
    setOf[slot] = static_cast<uint32_t>(sets_.size());
    addSet(offsetOf(slot, width), loads.at(slot));
  }
  // Each bucket's bound starts at its end and moves down to its start as
  // the bucket fills, last segment first, so that it keeps the run's order.
  for (auto f = filings.rbegin(); f != filings.rend(); ++f) {
    const byteBuckets& set = sets_[setOf[f->slot]];
    forEachByte(f->allowed, [&](uint8_t b) { filed_[--bounds_[set.firstBound + set.rank(b)]] = f->id; });
  }
  runs_.push_back(filedRun{setsFrom, static_cast<uint32_t>(sets_.size()), unfilteredFrom,
                           static_cast<uint32_t>(unfiltered_.size())});
  return static_cast<uint32_t>(runs_.size() - 1);
}

void neighbourFilter::addSet(int32_t offset, const std::array<uint32_t, 256>& load) {
  byteBuckets set;
  set.offset = offset;
  set.firstBound = static_cast<uint32_t>(bounds_.size());
  auto end = static_cast<uint32_t>(filed_.size());
  for (int b = 0; b < 256; ++b) {
    if (load[b] == 0) continue;
    set.bytes.add(static_cast<uint8_t>(b));
    end += load[b];
    bounds_.push_back(end);
  }
  bounds_.push_back(end);
  filed_.resize(end);
  for (int w = 1; w < 4; ++w)
    set.before[w] = static_cast<uint16_t>(set.before[w - 1] + __builtin_popcountll(set.bytes.words[w - 1]));
  sets_.push_back(set);
}

}  // namespace clamav
