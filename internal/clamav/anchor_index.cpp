#include "internal/clamav/anchor_index.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_map>

#include "internal/clamav/coarse_pass.h"
#include "internal/clamav/program.h"
#include "internal/clamav/target.h"

namespace clamav {

void sortAnchors(std::span<uint64_t> entries) { std::sort(entries.begin(), entries.end()); }

namespace {

uint32_t windowKey(std::string_view window, bool caseInsensitive) {
  uint32_t key = 0;
  for (char c : window) {
    uint8_t b = static_cast<uint8_t>(c);
    key = key << 8 | (caseInsensitive ? lower(b) : b);
  }
  return key;
}

// A window with two or more 0x00/0xFF bytes matches too much file padding.
bool boring(std::string_view window) {
  int count = 0;
  for (char c : window) count += c == '\0' || c == '\xFF';
  return count >= 2;
}

constexpr uint32_t kCrowded = 16;  // users of one key beyond which spread moves entries away

// False when no key has more than kCrowded users. Keys are counted by their
// fingerprint in a table with a slot or more a key: a crowded key crowds its
// slot, while distinct keys rarely share one.
bool mayBeCrowded(std::span<const uint64_t> entries) {
  const int bits = std::bit_width(std::max<size_t>(entries.size(), 1024) - 1);
  std::vector<uint8_t> slots(size_t{1} << bits, 0);
  for (uint64_t e : entries) {
    if (++slots[fingerprint4(entryKey(e)) >> (32 - bits)] > kCrowded) return true;
  }
  return false;
}

}  // namespace

void spread(DB& db, std::span<uint64_t> entries, bool caseInsensitive) {
  if (!mayBeCrowded(entries)) return;
  std::span<segment> segments = db.segments.mut();
  // Twins (the same program under the same key) are one user of a key, and
  // each goes where the first of them went, so that one verification at a
  // position serves them all.
  std::vector<size_t> firstTwin(entries.size());
  {
    struct keyedProgram {
      uint32_t key;
      std::string_view program;
      bool operator==(const keyedProgram&) const = default;
    };
    struct keyedHash {
      size_t operator()(const keyedProgram& k) const {
        return std::hash<std::string_view>()(k.program) ^ fingerprint4(k.key);
      }
    };
    std::unordered_map<keyedProgram, size_t, keyedHash> first;
    first.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const keyedProgram k{entryKey(entries[i]), db.program(segments[entrySegment(entries[i])])};
      firstTwin[i] = first.try_emplace(k, i).first->second;
    }
  }
  std::unordered_map<uint32_t, uint32_t> counts;
  counts.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (firstTwin[i] == i) ++counts[entryKey(entries[i])];
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    uint64_t& e = entries[i];
    if (firstTwin[i] != i) {
      const uint64_t first = entries[firstTwin[i]];
      segments[entrySegment(e)].anchor = segments[entrySegment(first)].anchor;
      e = anchorEntry(entryKey(first), entrySegment(e));
      continue;
    }
    uint32_t current = entryKey(e);
    if (counts[current] <= kCrowded) continue;
    segment& seg = segments[entrySegment(e)];
    uint32_t best = counts[current];
    uint32_t bestKey = current;
    int64_t bestAt = -1;
    forLiterals(db.program(seg), [&](uint32_t at, std::string_view run) {
      for (size_t j = 0; j + 4 <= run.size(); ++j) {
        std::string_view window = run.substr(j, 4);
        if (boring(window)) continue;
        uint32_t key = windowKey(window, caseInsensitive);
        auto it = counts.find(key);
        uint32_t users = it == counts.end() ? 0 : it->second;
        if (users + 1 < best) {
          best = users + 1;
          bestKey = key;
          bestAt = at + j;
        }
      }
    });
    if (bestAt < 0 || bestKey == current) continue;
    --counts[current];
    ++counts[bestKey];
    seg.anchor = static_cast<int32_t>(bestAt);
    e = anchorEntry(bestKey, entrySegment(e));
  }
}

std::vector<uint32_t> indexFor(std::span<const uint64_t> entries) {
  std::vector<uint32_t> index(kIndex4Entries, 0);
  // Count each bucket into the slot after it, then accumulate.
  for (uint64_t e : entries) ++index[(entryKey(e) >> 12) + 1];
  for (size_t c = 1; c < index.size(); ++c) index[c] += index[c - 1];
  return index;
}

uint64_t extension(const DB& db, const segment& s, bool caseInsensitive) {
  if (s.anchor < 0) return 0;
  uint64_t p = static_cast<uint64_t>(s.anchor) + 4;
  uint32_t word = 0;
  uint32_t count = 0;
  forLiterals(db.program(s), [&](uint32_t at, std::string_view run) {
    if (count >= 4 || at > p || at + run.size() < p) return;
    for (size_t k = p - at; k < run.size() && count < 4; ++k, ++count) {
      uint8_t b = static_cast<uint8_t>(run[k]);
      word |= static_cast<uint32_t>(caseInsensitive ? lower(b) : b) << (24 - 8 * count);
    }
  });
  return static_cast<uint64_t>(word) << 32 | count;
}

std::vector<uint64_t> extensions(const DB& db, std::span<const uint64_t> entries, bool caseInsensitive) {
  std::vector<uint64_t> words;
  words.reserve(entries.size());
  for (uint64_t e : entries) words.push_back(extension(db, db.segments[entrySegment(e)], caseInsensitive));
  return words;
}

std::vector<uint64_t> bitsFor(std::span<const uint64_t> entries, bool fourByte) {
  std::vector<uint64_t> bits(fourByte ? kBits4Words : kBits2Words, 0);
  for (uint64_t e : entries) {
    uint32_t key = entryKey(e);
    if (fourByte) {
      uint32_t h = fingerprint4(key);
      bits[h >> 14] |= uint64_t{1} << ((h >> 8) & 63);
    } else {
      key &= 0xFFFF;
      bits[key >> 6] |= uint64_t{1} << (key & 63);
    }
  }
  return bits;
}

std::vector<uint32_t> runStarts2(std::span<const uint64_t> entries) {
  if (entries.empty()) return {};
  std::vector<uint32_t> at(65537);
  size_t i = 0;
  for (uint32_t key = 0; key <= 65536; ++key) {
    while (i < entries.size() && entryKey(entries[i]) < key) ++i;
    at[key] = static_cast<uint32_t>(i);
  }
  return at;
}

const scanSummary& DB::summary() const {
  std::call_once(summaryCache.once, [this] {
    summaryCache.coarse = coarseFor(anchors4, anchors4i);
    summaryCache.textTargets = std::ranges::any_of(std::string_view(segTarget.str()), [](char t) {
      return t == kTargetHTML || t == kTargetText;
    });
    summaryCache.twins = segmentTwins(*this);
    summaryCache.neighbours = neighbourFilter(*this, summaryCache.twins);
    summaryCache.runs2[0] = runStarts2(anchors2);
    summaryCache.runs2[1] = runStarts2(anchors2i);
  });
  return summaryCache;
}

namespace {

// The end of the run of key's entries that begins at first: a few steps, then
// a binary search, since twins can make a run long.
template <class It>
It runEnd(It first, It last, uint32_t key) {
  for (int step = 0; step < 8; ++step, ++first) {
    if (first == last || entryKey(*first) != key) return first;
  }
  return std::upper_bound(first, last, (static_cast<uint64_t>(key) << 32) | 0xFFFFFFFFu);
}

}  // namespace

std::pair<size_t, size_t> lookup4(std::span<const uint64_t> entries, std::span<const uint32_t> index, uint32_t key) {
  uint32_t bucket = key >> 12;
  size_t lo = index[bucket], hi = index[bucket + 1];
  auto begin = entries.begin();
  auto first = std::lower_bound(begin + lo, begin + hi, static_cast<uint64_t>(key) << 32);
  return {static_cast<size_t>(first - begin), static_cast<size_t>(runEnd(first, begin + hi, key) - begin)};
}

}  // namespace clamav
