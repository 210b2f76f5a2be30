// Unanchored segments: searched only for the patterns that may occur, only
// within the bounds their patterns allow, and by their keys. When the bounds
// together exceed the buffer, all keys are looked for in one walk, so the
// work never grows with the number of patterns times the buffer's length.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/program.h"
#include "internal/clamav/search.h"

namespace clamav {

namespace {

inline bool isFiller(uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x90 || b == 0xCC || b == 0xFF; }

// Jobs by the first bytes of their keys: a presence bitmap (of the head
// itself, or of its fingerprint for 4-byte heads), then the sorted (head,
// job) entries.
class headTable {
 public:
  // A table of heads below 2^bits, or of any 4-byte head when hashed; its
  // bitmap is made with its first entry.
  headTable(int bits, bool hashed) : words_(size_t{1} << bits >> 6), hashed_(hashed) {}
  bool empty() const { return entries_.empty(); }
  void add(uint32_t head, uint32_t job) {
    if (bits_.empty()) bits_.resize(words_);
    const uint32_t at = slot(head);
    bits_[at >> 6] |= uint64_t{1} << (at & 63);
    entries_.emplace_back(head, job);
  }
  void finish() { std::sort(entries_.begin(), entries_.end()); }
  template <class Found>
  void visit(uint32_t head, Found&& found) const {
    const uint32_t at = slot(head);
    if (!(bits_[at >> 6] >> (at & 63) & 1)) return;
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<uint32_t, uint32_t>{head, 0});
    for (; it != entries_.end() && it->first == head; ++it) found(it->second);
  }

 private:
  uint32_t slot(uint32_t head) const { return hashed_ ? fingerprint4(head) >> 12 : head; }
  size_t words_;
  std::vector<uint64_t> bits_;
  bool hashed_;
  std::vector<std::pair<uint32_t, uint32_t>> entries_;
};

// The keys of a key pass, by their first bytes as they read in the buffer
// (folded keys by the folded bytes): keys of 4 bytes or more by their first
// four, so that keys alike in their first two do not all meet at each of
// those two bytes.
class keyIndex {
 public:
  template <class Job>
  explicit keyIndex(std::span<const Job> jobs) {
    for (uint32_t j = 0; j < jobs.size(); ++j) {
      const segKey& k = jobs[j].key;
      const auto* lit = reinterpret_cast<const uint8_t*>(k.lit.data());
      const size_t width = k.lit.size() >= 4 ? 4 : k.lit.size() >= 2 ? 2 : 1;
      tables_[k.fold][slotOf(width)].add(head(lit, width, false), j);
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
  // Calls found(job) for each job whose key's head is at p, where available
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
  if (!fold) return std::memcmp(data.data() + q, lit.data(), lit.size()) == 0;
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

void scanState::searchUnanchored(std::span<const uint32_t> patterns) {
  const DB& d = *db;
  std::vector<keyJob> keyed;
  int64_t keyedSpan = 0;
  std::vector<window> ranges;
  for (uint32_t index : patterns) {
    const pattern& p = d.patterns[index];
    if (!bounds(p, ranges)) continue;
    for (uint32_t i = 0; i < p.nseg; ++i) {
      const uint32_t s = p.seg + i;
      if (d.segments[s].anchor >= 0 || !searched_.insert(s).second) continue;
      segKey key = pickKey(d.program(d.segments[s]), p.flags & kPatternNoCase);
      if (!key.ok) {
        searchRange(s, key, ranges[i]);  // no key: verified at every start, on its own
        continue;
      }
      keyedSpan += ranges[i].hi - ranges[i].lo + 1;
      keyed.push_back(keyJob{s, std::move(key), ranges[i]});
    }
  }
  if (keyedSpan > size()) return keyPass(keyed);
  for (const keyJob& job : keyed) searchRange(job.seg, job.key, job.range);
}

void scanState::searchRange(uint32_t s, const segKey& key, const window& range) {
  const DB& d = *db;
  const segment& seg = d.segments[s];
  const std::string_view prog = d.program(seg);
  const bool noCase = d.patterns[seg.pattern].flags & kPatternNoCase;
  const int64_t len = seg.length;
  const int64_t first = std::max<int64_t>(range.lo, 0), last = std::min(range.hi, size() - len);
  const int64_t span = static_cast<int64_t>(std::min<size_t>(chunk, static_cast<size_t>(size()) + 1));
  hitList& list = hits[s];
  uint64_t candidates = 0;
  // The starts from cs to ce, with the bytes the segment reads from them.
  for (int64_t cs = first; cs <= last; cs += span) {
    const int64_t ce = std::min(last, cs + span - 1);
    const std::string_view view = bytes(cs, ce + len);
    for (int64_t c = cs; c <= ce; ++c) {
      if (key.ok) {
        const int64_t at = key.next(view, c - cs + key.at, ce - cs + key.at);
        if (at < 0) break;
        c = cs + at - key.at;
      }
      if (++candidates % 4096 == 0 && late()) return;
      if (verify(prog, view, static_cast<uint64_t>(c - cs), noCase) && !charge(list.append(static_cast<uint32_t>(c))))
        return;
    }
  }
}

void scanState::keyPass(std::span<const keyJob> jobs) {
  const DB& d = *db;
  const keyIndex index(jobs);
  // Where keys may lie, and how far the bytes a key's segment reads reach around it.
  std::vector<window> spans;
  int64_t before = 0, after = 8;
  for (const keyJob& job : jobs) {
    spans.push_back(window{job.range.lo + job.key.at, job.range.hi + job.key.at});
    before = std::max<int64_t>(before, job.key.at);
    after = std::max<int64_t>(after, static_cast<int64_t>(d.segments[job.seg].length) - job.key.at);
  }
  const int64_t n = size();
  uint64_t positions = 0;
  for (const window& w : merged(std::move(spans))) {
    const int64_t end = std::min(w.hi + 1, n);
    for (int64_t a = std::max<int64_t>(w.lo, 0), b; a < end; a = b) {
      b = std::min(end, a + static_cast<int64_t>(chunk));
      if (source) hold(a, b, before, after);
      const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
      for (int64_t q = a; q < b; ++q) {
        if (++positions % 65536 == 0 && late()) return;
        index.probe(bytes + (q - dataAt), static_cast<size_t>(std::min<int64_t>(4, n - q)), [&](uint32_t j) {
          const keyJob& job = jobs[j];
          const segment& seg = d.segments[job.seg];
          const int64_t c = q - job.key.at;
          if (overflowed || c < job.range.lo || c > job.range.hi || c + seg.length > n) return;
          if (!job.key.occursAt(data, static_cast<size_t>(q - dataAt))) return;
          const bool noCase = d.patterns[seg.pattern].flags & kPatternNoCase;
          if (!verify(d.program(seg), data, static_cast<uint64_t>(c - dataAt), noCase)) return;
          charge(hits[job.seg].append(static_cast<uint32_t>(c)));
        });
        if (overflowed) return;
      }
    }
  }
}

}  // namespace clamav
