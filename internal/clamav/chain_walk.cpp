// Where the second walk finds its segments: search keys, and the positions
// where they occur, in ascending order. Classes whose keys are the same bytes
// are found as one group (key_groups.h). When the classes' bounds together
// span no more than the buffer, each group's key is found by a substring
// search; otherwise every position of their bounds is probed once for all
// keys, so the work never grows with the number of classes times the
// buffer's length.
#include <algorithm>
#include <climits>
#include <cstring>
#include <queue>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/chains.h"
#include "internal/clamav/key_groups.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

inline bool isFiller(uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x90 || b == 0xCC || b == 0xFF; }

// Classes by the first bytes of their keys: a presence bitmap (of the head
// itself, or of its fingerprint for 4-byte heads), then the sorted (head,
// class) entries.
class headTable {
 public:
  // A table of heads below 2^bits, or of any 4-byte head when hashed; its
  // bitmap is made with its first entry.
  headTable(int bits, bool hashed) : words_(size_t{1} << bits >> 6), hashed_(hashed) {}
  bool empty() const { return entries_.empty(); }
  void add(uint32_t head, uint32_t item) {
    if (bits_.empty()) bits_.resize(words_);
    const uint32_t at = slot(head);
    bits_[at >> 6] |= uint64_t{1} << (at & 63);
    entries_.emplace_back(head, item);
  }
  // Sorts the entries; heads of one or two bytes then find theirs through a
  // table of where each head's entries begin.
  void finish() {
    std::sort(entries_.begin(), entries_.end());
    if (hashed_) return;
    starts_.assign(words_ * 64 + 1, 0);
    for (const auto& [head, item] : entries_) ++starts_[head + 1];
    for (size_t h = 1; h < starts_.size(); ++h) starts_[h] += starts_[h - 1];
  }
  template <class Found>
  void visit(uint32_t head, Found&& found) const {
    const uint32_t at = slot(head);
    if (!(bits_[at >> 6] >> (at & 63) & 1)) return;
    if (!hashed_) {
      for (uint32_t i = starts_[head]; i < starts_[head + 1]; ++i) found(entries_[i].second);
      return;
    }
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<uint32_t, uint32_t>{head, 0});
    for (; it != entries_.end() && it->first == head; ++it) found(it->second);
  }

 private:
  uint32_t slot(uint32_t head) const { return hashed_ ? fingerprint4(head) >> 12 : head; }
  size_t words_;
  std::vector<uint64_t> bits_;
  bool hashed_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
  std::vector<uint32_t> starts_;  // by head, when not hashed
};

// The keys of a walk, by their first bytes as they read in the buffer
// (folded keys by the folded bytes): keys of 4 bytes or more by their first
// four, so that keys alike in their first two do not all meet at each of
// those two bytes.
class keyIndex {
 public:
  explicit keyIndex(std::span<const segKey* const> keys) {
    for (uint32_t j = 0; j < keys.size(); ++j) {
      const segKey* k = keys[j];
      if (!k) continue;
      const auto* lit = reinterpret_cast<const uint8_t*>(k->lit.data());
      const size_t width = k->lit.size() >= 4 ? 4 : k->lit.size() >= 2 ? 2 : 1;
      tables_[k->fold][slotOf(width)].add(head(lit, width, false), j);
    }
    for (int fold = 0; fold < 2; ++fold) {
      for (size_t width : {size_t{1}, size_t{2}, size_t{4}}) {
        headTable& t = tables_[fold][slotOf(width)];
        if (t.empty()) continue;
        t.finish();
        live_.push_back(liveTable{&t, width, fold == 1});
      }
    }
  }
  // Calls found(j) for each key j whose head is at p, where available
  // bytes (1 to 4) can be read.
  template <class Found>
  void probe(const uint8_t* p, size_t available, Found&& found) const {
    for (const liveTable& live : live_) {
      if (live.width <= available) live.table->visit(head(p, live.width, live.fold), found);
    }
  }

 private:
  struct liveTable {
    const headTable* table;
    size_t width;
    bool fold;
  };
  static size_t slotOf(size_t width) { return width == 4 ? 2 : width - 1; }
  static uint32_t head(const uint8_t* p, size_t width, bool fold) {
    if (width == 4) return fold ? fold4(be32(p)) : be32(p);
    const auto byte = [&](size_t k) -> uint32_t { return fold ? lower(p[k]) : p[k]; };
    return width == 2 ? byte(0) << 8 | byte(1) : byte(0);
  }
  // By case (exact, folded), then by head width (1, 2 and 4 bytes).
  headTable tables_[2][3] = {{{8, false}, {16, false}, {20, true}}, {{8, false}, {16, false}, {20, true}}};
  std::vector<liveTable> live_;  // the tables that hold keys
};

// Ascending windows merged where they touch or overlap.
std::vector<window> merged(std::vector<window> spans) {
  std::sort(spans.begin(), spans.end(), [](const window& a, const window& b) { return a.lo < b.lo; });
  std::vector<window> out;
  for (const window& w : spans) {
    if (!out.empty() && w.lo <= out.back().hi + 1) out.back().hi = std::max(out.back().hi, w.hi);
    else out.push_back(w);
  }
  return out;
}

}  // namespace

bool segKey::occursAt(std::string_view data, size_t q) const {
  if (q > data.size() || data.size() - q < lit.size()) return false;
  if (!fold) {
    // Keys are a few bytes: a loop costs less than a call.
    for (size_t k = 0; k < lit.size(); ++k) {
      if (data[q + k] != lit[k]) return false;
    }
    return true;
  }
  for (size_t k = 0; k < lit.size(); ++k) {
    if (lower(static_cast<uint8_t>(data[q + k])) != static_cast<uint8_t>(lit[k])) return false;
  }
  return true;
}

int64_t segKey::next(std::string_view data, int64_t f, int64_t g) const {
  const int64_t n = static_cast<int64_t>(data.size()), len = static_cast<int64_t>(lit.size());
  const int64_t last = std::min(g, n - len);
  if (f > last) return -1;
  if (!fold) {
    const void* at = ::memmem(data.data() + f, static_cast<size_t>(last - f + len), lit.data(), lit.size());
    return at ? static_cast<const char*>(at) - data.data() : -1;
  }
  for (int64_t i = f; i <= last; ++i) {
    if (occursAt(data, static_cast<size_t>(i))) return i;
  }
  return -1;
}

segKey pickKey(std::string_view program, bool caseInsensitive) {
  segKey key;
  // Any literal byte makes a key, even a filler: a key of fillers is still
  // found with a byte search instead of a program run at every position.
  int best = INT_MIN;
  forLiterals(program, [&](uint32_t runAt, std::string_view run) {
    std::string bytes(run);
    if (caseInsensitive) {
      for (char& c : bytes) c = static_cast<char>(lower(static_cast<uint8_t>(c)));
    }
    const size_t w = std::min<size_t>(bytes.size(), 8);
    for (size_t j = 0; j + w <= bytes.size(); ++j) {
      int score = 0;
      for (size_t k = 0; k < w; ++k) {
        if (!isFiller(static_cast<uint8_t>(bytes[j + k]))) score += 4;
        if (k == 0 || bytes[j + k] != bytes[j + k - 1]) score += 1;
      }
      if (isFiller(static_cast<uint8_t>(bytes[j]))) score -= 3;
      if (score <= best) continue;
      best = score;
      key = segKey{
          .ok = true, .fold = caseInsensitive, .at = static_cast<uint32_t>(runAt + j), .lit = bytes.substr(j, w)};
    }
  });
  return key;
}

bool chainSearch::timeUp() {
  if (++steps_ < nextCheck_) return false;
  nextCheck_ = steps_ + 65536;
  return state_.late();
}

std::vector<window> chainSearch::keySpans() const {
  std::vector<window> spans;
  for (const segClass& c : classes_) spans.push_back(window{c.hull.lo + c.key.at, c.hull.hi + c.key.at});
  return merged(std::move(spans));
}

void chainSearch::run() {
  int64_t span = 0;
  for (const segClass& c : classes_) span += c.hull.hi - c.hull.lo + 1;
  if (span <= state_.size()) seekEach();
  else walk();
}

namespace {

// How far the bytes a class reads reach around the position of its key;
// after covers the 4 bytes the key tables read.
struct keyReach {
  int64_t before = 0;
  int64_t after = 4;
};

template <class Classes>
keyReach keyReachOf(const Classes& classes) {
  keyReach r;
  for (const auto& c : classes) {
    r.before = std::max<int64_t>(r.before, c.key.at);
    r.after = std::max<int64_t>(r.after, c.length - c.key.at);
  }
  return r;
}

template <class Classes>
keyGroups groupsOf(const Classes& classes) {
  std::vector<keyGroups::keyedClass> keyed;
  keyed.reserve(classes.size());
  for (const auto& c : classes) {
    keyed.push_back(keyGroups::keyedClass{.key = &c.key, .program = c.program, .noCase = c.noCase, .length = c.length});
  }
  return keyGroups(keyed);
}

}  // namespace

void chainSearch::eventsAt(const keyGroups& groups, uint32_t g, int64_t q) {
  groups.forCandidates(g, state_.data, static_cast<size_t>(q - state_.dataAt), [&](uint32_t j) {
    segClass& c = classes_[j];
    const int64_t h = q - c.key.at;
    if (c.needed() && h >= c.hull.lo && h <= c.hull.hi) event(c, h);
  });
}

void chainSearch::walk() {
  const keyGroups groups = groupsOf(classes_);
  std::vector<const segKey*> keys;
  std::vector<uint32_t> keyless;
  for (uint32_t g = 0; g < groups.size(); ++g) {
    const segKey& key = groups.key(g);
    keys.push_back(key.ok ? &key : nullptr);
    if (!key.ok) keyless.push_back(g);
  }
  const keyIndex index(keys);
  const keyReach reach = keyReachOf(classes_);
  const int64_t n = state_.size();
  for (const window& w : keySpans()) {
    const int64_t end = std::min(w.hi + 1, n);
    for (int64_t a = std::max<int64_t>(w.lo, 0), b; a < end && pending(); a = b) {
      b = std::min(end, a + state_.windowSpan());
      if (state_.source) state_.hold(a, b, reach.before, reach.after);
      const auto* bytes = reinterpret_cast<const uint8_t*>(state_.data.data());
      for (int64_t q = a; q < b && pending(); ++q) {
        if (timeUp()) return;
        const size_t at = static_cast<size_t>(q - state_.dataAt);
        index.probe(bytes + at, static_cast<size_t>(std::min<int64_t>(4, n - q)), [&](uint32_t g) {
          if (groups.key(g).occursAt(state_.data, at)) eventsAt(groups, g, q);
        });
        for (uint32_t g : keyless) eventsAt(groups, g, q);
      }
    }
  }
}

void chainSearch::seekEach() {
  const keyReach reach = keyReachOf(classes_);
  const std::vector<window> spans = keySpans();
  if (spans.empty()) return;
  const keyGroups groups = groupsOf(classes_);
  // Where a group's key may occur, and how many more searches for it may pass
  // before it is checked that one of its classes is still needed: once per
  // class, so the checks cost no more than the searches.
  struct stream {
    window span{0, -1};
    size_t untilCheck = 0;
  };
  std::vector<stream> streams(groups.size());
  for (uint32_t g = 0; g < groups.size(); ++g) {
    window& span = streams[g].span;
    for (uint32_t j : groups.classes(g)) {
      const segClass& c = classes_[j];
      const window w{c.hull.lo + c.key.at, c.hull.hi + c.key.at};
      span = span.lo > span.hi ? w : window{std::min(span.lo, w.lo), std::max(span.hi, w.hi)};
    }
  }
  const auto needed = [&](uint32_t g) {
    return std::ranges::any_of(groups.classes(g), [&](uint32_t j) { return classes_[j].needed(); });
  };
  using found = std::pair<int64_t, uint32_t>;  // a key's position, its group
  std::priority_queue<found, std::vector<found>, std::greater<>> ahead;
  const int64_t last = std::min(spans.back().hi, state_.size() - 1);
  for (int64_t a = std::max<int64_t>(spans.front().lo, 0), b; a <= last && pending(); a = b) {
    b = std::min(last + 1, a + state_.windowSpan());
    if (state_.source) state_.hold(a, b, reach.before, reach.after);
    // The first position from `from` below b where group g's key occurs.
    auto nextOf = [&](uint32_t g, int64_t from) -> int64_t {
      stream& s = streams[g];
      const int64_t lo = std::max(from, s.span.lo), hi = std::min(b - 1, s.span.hi);
      if (lo > hi) return -1;
      if (s.untilCheck == 0) {
        if (!needed(g)) {
          s.span = window{0, -1};
          return -1;
        }
        s.untilCheck = groups.classes(g).size();
      }
      --s.untilCheck;
      const segKey& key = groups.key(g);
      if (!key.ok) return lo;
      const int64_t at = key.next(state_.data, lo - state_.dataAt, hi - state_.dataAt);
      return at < 0 ? -1 : at + state_.dataAt;
    };
    for (uint32_t g = 0; g < groups.size(); ++g) {
      if (const int64_t q = nextOf(g, a); q >= 0) ahead.emplace(q, g);
    }
    while (!ahead.empty() && pending()) {
      const auto [q, g] = ahead.top();
      ahead.pop();
      if (timeUp()) return;
      eventsAt(groups, g, q);
      if (const int64_t later = nextOf(g, q + 1); later >= 0) ahead.emplace(later, g);
    }
  }
}

}  // namespace clamav
