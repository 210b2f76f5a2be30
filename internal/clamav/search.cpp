#include "internal/clamav/search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include "internal/base/cpus.h"
#include "internal/clamav/anchor_index.h"
#include "internal/clamav/coarse_pass.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

constexpr size_t kSplitAt = 1 << 20;
constexpr size_t kBlock = 256;  // positions whose bitmap words are requested together

inline bool isFiller(uint8_t b) { return b == 0x00 || b == 0x20 || b == 0x90 || b == 0xCC || b == 0xFF; }
inline bool isLetter(uint8_t b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

// The parts of ascending windows that lie after position last.
std::vector<window> after(const std::vector<window>& windows, int64_t last) {
  std::vector<window> rest;
  for (const window& w : windows) {
    if (w.hi > last) rest.push_back(window{std::max(w.lo, last + 1), w.hi});
  }
  return rest;
}

}  // namespace

bool scanState::late() {
  if (!expired && clock::now() >= deadline) expired = true;
  return expired;
}

bool scanState::wanted(uint8_t target) const {
  if (normal) return target == kTargetHTML || target == kTargetText;
  if (target == kTargetAny) return true;
  if (target == kTargetHTML || target == kTargetMail || target == kTargetText) return false;
  return target == info.target;
}

std::string_view scanState::bytes(int64_t lo, int64_t hi) {
  if (lo >= dataAt && hi <= dataAt + static_cast<int64_t>(data.size()))
    return data.substr(static_cast<size_t>(lo - dataAt), static_cast<size_t>(hi - lo));
  if (!source) return {};
  return source->read(lo, static_cast<size_t>(hi - lo), scratch_);
}

void scanState::tryEntry(uint32_t s, size_t pos) {
  const DB& d = *db;
  if (!wanted(static_cast<uint8_t>(d.segTarget[s]))) return;
  const segment& seg = d.segments[s];
  int64_t start = static_cast<int64_t>(pos) - seg.anchor;
  if (start < 0 || start + static_cast<int64_t>(seg.length) > size()) return;
  // The window around the anchor holds every segment that can start there.
  if (start < dataAt || start + static_cast<int64_t>(seg.length) > dataAt + static_cast<int64_t>(data.size())) return;
  bool noCase = d.patterns[seg.pattern].flags & kPatternNoCase;
  if (!verify(d.program(seg), data, static_cast<uint64_t>(start - dataAt), noCase)) return;
  std::vector<uint32_t>& list = hits[s];
  if (list.size() >= kMaxHits || (!list.empty() && list.back() == start)) return;
  list.push_back(static_cast<uint32_t>(start));
}

void scanState::probe4(std::span<const uint64_t> entries, std::span<const uint32_t> index,
                       std::span<const uint64_t> ext, uint32_t key, size_t pos, bool fold) {
  // The bytes after the window, packed big-endian from the top byte down.
  size_t restLen = std::min<size_t>(static_cast<size_t>(size()) - pos - 4, 4);
  uint32_t rest = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + (pos - static_cast<size_t>(dataAt)) + 4;
  for (size_t k = 0; k < restLen; ++k) rest |= static_cast<uint32_t>(fold ? lower(p[k]) : p[k]) << (24 - 8 * k);
  auto [first, end] = lookup4(entries, index, key);
  for (size_t i = first; i < end; ++i) {
    uint64_t x = ext[i];
    uint32_t m = static_cast<uint32_t>(x & 0xFF);
    if (restLen < m) continue;
    if (m > 0) {
      uint32_t mask = m >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * m));
      if ((static_cast<uint32_t>(x >> 32) ^ rest) & mask) continue;
    }
    tryEntry(entrySegment(entries[i]), pos);
  }
}

// Positions [a, e) must lie in data, with the bytes an anchor there reads
// (its 8 bytes and the segments anchored at it) also in data or past the end.
void scanState::anchorRange(size_t a, size_t e) {
  const DB& d = *db;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  const size_t n = static_cast<size_t>(size()), off = static_cast<size_t>(dataAt);
  const bool has4 = !d.anchors4.empty(), has4i = !d.anchors4i.empty();
  const bool has2 = !d.anchors2.empty(), has2i = !d.anchors2i.empty();
  const uint64_t* bits4 = d.bits4.data();
  const uint64_t* bits4i = d.bits4i.data();
  // The 4-byte bitmaps are too large for a core's own cache. A small summary
  // of both tables rejects nearly every position first (coarsePass); the
  // bitmap words of the positions it passes are requested for a whole block
  // at once, so that their reads overlap, and tested in a second walk over
  // the block.
  const uint32_t* coarse = d.summary().coarse.data();
  const bool has4any = has4 || has4i;
  const size_t end = std::min(e, n - std::min<size_t>(n, 1));  // positions with 2 bytes left
  const size_t end4 = n >= 4 ? n - 3 : 0;                        // positions with 4 bytes left
  std::array<uint32_t, kBlock + kCoarseSlack> passed;
  auto fourByte = [&](size_t pos) {
    const uint32_t key = be32(bytes + (pos - off));
    const uint32_t folded = fold4(key);
    const uint32_t h = fingerprint4(key), hf = fingerprint4(folded);
    if (has4 && (bits4[h >> 14] >> ((h >> 8) & 63) & 1)) probe4(d.anchors4, d.index4, d.ext4, key, pos, false);
    if (has4i && (bits4i[hf >> 14] >> ((hf >> 8) & 63) & 1))
      probe4(d.anchors4i, d.index4i, d.ext4i, folded, pos, true);
  };
  for (size_t block = a; block < end;) {
    if ((block & 0xFFFF) == 0 && late()) return;
    // A block never crosses a multiple of 65,536, where the deadline is read.
    const size_t blockEnd = std::min({end, block + kBlock, (block | 0xFFFF) + 1});
    size_t count = 0;
    if (has4any && block < end4) {
      count = coarsePass(bytes + (block - off), std::min(blockEnd, end4) - block, data.size() - (block - off), coarse,
                         passed.data());
      for (size_t i = 0; i < count; ++i) {
        const uint32_t key = be32(bytes + (block + passed[i] - off));
        if (has4) __builtin_prefetch(bits4 + (fingerprint4(key) >> 14));
        if (has4i) __builtin_prefetch(bits4i + (fingerprint4(fold4(key)) >> 14));
      }
    }
    if (!has2 && !has2i) {
      for (size_t i = 0; i < count; ++i) fourByte(block + passed[i]);
      block = blockEnd;
      continue;
    }
    size_t next = 0;
    for (size_t pos = block; pos < blockEnd; ++pos) {
      if (next < count && block + passed[next] == pos) {
        fourByte(pos);
        ++next;
      }
      const uint8_t* p = bytes + (pos - off);  // the byte at buffer position pos
      if (has2) {
        uint32_t key = static_cast<uint32_t>(p[0]) << 8 | p[1];
        if (bit2(d.bits2, key)) {
          for (uint64_t entry : lookup(d.anchors2, key)) tryEntry(entrySegment(entry), pos);
        }
      }
      if (has2i) {
        uint32_t key = static_cast<uint32_t>(lower(p[0])) << 8 | lower(p[1]);
        if (bit2(d.bits2i, key)) {
          for (uint64_t entry : lookup(d.anchors2i, key)) tryEntry(entrySegment(entry), pos);
        }
      }
    }
    block = blockEnd;
  }
}

void scanState::anchorPass(size_t a, size_t b) {
  if (b < a + kSplitAt || base::AvailableCPUs() < 2) return anchorRange(a, b);
  size_t mid = a + (b - a) / 2;
  scanState upper;
  upper.deadline = deadline;
  upper.db = db;
  upper.data = data;
  upper.dataAt = dataAt;
  upper.source = source;
  upper.length = length;
  upper.info = info;
  upper.normal = normal;
  {
    std::jthread task([&] { upper.anchorRange(mid, b); });
    anchorRange(a, mid);
  }
  expired = expired || upper.expired;
  for (auto& [seg, positions] : upper.hits) {
    std::vector<uint32_t>& list = hits[seg];
    for (uint32_t pos : positions) {
      if (list.size() >= kMaxHits) break;
      if (!list.empty() && list.back() == pos) continue;
      list.push_back(pos);
    }
  }
}

int64_t segKey::next(std::string_view data, int64_t f, int64_t g) const {
  if (g < f) return -1;
  int64_t n = static_cast<int64_t>(data.size());
  if (!lit.empty()) {
    int64_t limit = std::min(n, g + static_cast<int64_t>(lit.size()));
    if (f >= limit) return -1;
    size_t at = data.substr(0, static_cast<size_t>(limit)).find(lit, static_cast<size_t>(f));
    return at == std::string_view::npos ? -1 : static_cast<int64_t>(at);
  }
  int64_t last = std::min(n - 1, g);
  for (int64_t i = f; i <= last; ++i) {
    uint8_t c = static_cast<uint8_t>(data[i]);
    if (c == b || c == alt) return i;
  }
  return -1;
}

segKey pickKey(std::string_view program, bool caseInsensitive) {
  segKey key;
  int best = -1;
  forLiterals(program, [&](uint32_t runAt, std::string_view run) {
    if (caseInsensitive) {
      for (size_t j = 0; j < run.size(); ++j) {
        uint8_t c = static_cast<uint8_t>(run[j]);
        int score = isFiller(c) ? 0 : isLetter(c) ? 1 : 2;
        if (score <= best) continue;
        best = score;
        key = segKey{.ok = true, .at = static_cast<uint32_t>(runAt + j), .lit = {}, .b = lower(c),
                     .alt = isLetter(c) ? static_cast<uint8_t>(lower(c) - 0x20) : c};
      }
      return;
    }
    size_t w = std::min<size_t>(run.size(), 8);
    for (size_t j = 0; j + w <= run.size(); ++j) {
      int score = 0;
      for (size_t k = 0; k < w; ++k) {
        uint8_t c = static_cast<uint8_t>(run[j + k]);
        if (!isFiller(c)) score += 4;
        if (k == 0 || run[j + k] != run[j + k - 1]) score += 1;
      }
      if (isFiller(static_cast<uint8_t>(run[j]))) score -= 3;
      if (score <= best) continue;
      best = score;
      key = segKey{.ok = true, .at = static_cast<uint32_t>(runAt + j), .lit = std::string(run.substr(j, w))};
    }
  });
  return key;
}

std::vector<int64_t> scanState::starts(uint32_t s, const std::vector<window>& windows, size_t limit) {
  limit = std::min(limit, kMaxStarts);
  std::vector<int64_t> found;
  if (db->segments[s].anchor < 0) {
    searchWindows(s, windows, limit, found);
    return found;
  }
  auto it = hits.find(s);
  if (it == hits.end()) return found;
  const std::vector<uint32_t>& list = it->second;
  for (uint32_t pos : list) {
    if (found.size() >= limit) return found;
    if (std::ranges::any_of(windows, [pos](const window& w) { return pos >= w.lo && pos <= w.hi; }))
      found.push_back(pos);
  }
  // A full list holds the first starts only: the windows past its last are searched.
  if (list.size() >= kMaxHits) searchWindows(s, after(windows, list.back()), limit, found);
  return found;
}

void scanState::searchWindows(uint32_t s, const std::vector<window>& windows, size_t limit,
                              std::vector<int64_t>& found) {
  const DB& d = *db;
  const segment& seg = d.segments[s];
  std::string_view prog = d.program(seg);
  bool noCase = d.patterns[seg.pattern].flags & kPatternNoCase;
  segKey key = pickKey(prog, noCase);
  const int64_t n = size();
  const int64_t span = static_cast<int64_t>(std::min<size_t>(chunk, static_cast<size_t>(n) + 1));
  int64_t previousLast = -1;
  uint64_t candidates = 0;
  for (const window& w : windows) {
    int64_t first = std::max({w.lo, previousLast + 1, int64_t{0}});
    int64_t last = std::min(w.hi, n - static_cast<int64_t>(seg.length));
    previousLast = last;
    // The candidates from cs to ce, with the bytes the segment reads from them.
    for (int64_t cs = first; cs <= last && found.size() < limit; cs += span) {
      int64_t ce = std::min(last, cs + span - 1);
      std::string_view view = bytes(cs, ce + static_cast<int64_t>(seg.length));
      for (int64_t c = cs; c <= ce && found.size() < limit; ++c) {
        if (key.ok) {
          int64_t at = key.next(view, c - cs + key.at, ce - cs + key.at);
          if (at < 0) break;
          c = cs + at - key.at;
        }
        if (++candidates % 4096 == 0 && late()) return;
        if (verify(prog, view, static_cast<uint64_t>(c - cs), noCase)) found.push_back(c);
      }
    }
  }
}

bool scanState::follow(const pattern& p, const std::vector<int64_t>& firstStarts) {
  const DB& d = *db;
  const int64_t n = size();
  std::vector<int64_t> ends;
  for (int64_t s : firstStarts) ends.push_back(s + d.segments[p.seg].length);
  for (uint32_t i = 1; i < p.nseg; ++i) {
    uint32_t s = p.seg + i;
    const segment& seg = d.segments[s];
    std::vector<window> windows;
    for (int64_t end : ends) {
      window w{end + seg.gapMin, seg.gapMax == kUnbounded ? n : end + seg.gapMax};
      if (!windows.empty() && w.lo <= windows.back().hi + 1) windows.back().hi = std::max(windows.back().hi, w.hi);
      else windows.push_back(w);
    }
    // The last segment only has to occur once.
    std::vector<int64_t> next = starts(s, windows, i + 1 == p.nseg ? 1 : kMaxStarts);
    if (next.empty()) return false;
    ends.clear();
    for (int64_t start : next) {
      if (ends.size() >= kMaxStarts) break;
      ends.push_back(start + seg.length);
    }
  }
  return true;
}

bool scanState::narrow(const pattern& p, int64_t& lo, int64_t& hi) {
  const DB& d = *db;
  int64_t minDist = 0, maxDist = 0;
  bool bounded = true;
  for (uint32_t i = 0; i < p.nseg; ++i) {
    const segment& seg = d.segments[p.seg + i];
    if (i > 0) {
      minDist += seg.gapMin;
      if (seg.gapMax == kUnbounded) bounded = false;
      else maxDist += seg.gapMax;
    }
    if (seg.anchor >= 0) {
      auto it = hits.find(p.seg + i);
      if (it == hits.end() || it->second.empty()) {
        lo = 1;
        hi = 0;
        return false;
      }
      const std::vector<uint32_t>& h = it->second;
      if (h.size() < kMaxHits) hi = std::min(hi, static_cast<int64_t>(h.back()) - minDist);
      if (bounded) lo = std::max(lo, static_cast<int64_t>(h.front()) - maxDist);
      return lo <= hi;
    }
    minDist += seg.length;
    maxDist += seg.length;
  }
  return lo <= hi;
}

int64_t scanState::count(uint32_t index, bool plain) {
  const DB& d = *db;
  const pattern& p = d.patterns[index];
  window w;
  if (!windowOf(p.offset, info, w)) return 0;
  for (uint32_t i = 0; i < p.nseg; ++i) {
    if (d.segments[p.seg + i].anchor >= 0 && !hits.contains(p.seg + i)) return 0;
  }
  if (d.segments[p.seg].anchor < 0 && !narrow(p, w.lo, w.hi)) return 0;
  // A single segment's count needs no more starts than it counts.
  std::vector<int64_t> first = starts(p.seg, {w}, p.nseg == 1 ? static_cast<size_t>(kMaxCount) : kMaxStarts);
  if (first.empty() || !follow(p, first)) return 0;
  if (plain || p.nseg == 1) return std::min<int64_t>(static_cast<int64_t>(first.size()), kMaxCount);
  int64_t succeeded = 0;
  for (size_t k = 0; k < std::min(first.size(), kFollowEach); ++k) {
    if (follow(p, {first[k]})) ++succeeded;
  }
  return succeeded > 0 ? succeeded : 1;
}

}  // namespace clamav
