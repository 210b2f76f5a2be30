// The anchor pass: every position of the buffer probed in the anchor tables,
// the candidate segments verified, and a note kept of each.
#include "internal/clamav/search.h"

#include <algorithm>
#include <array>
#include <thread>

#include "internal/base/cpus.h"
#include "internal/clamav/anchor_index.h"
#include "internal/clamav/coarse_pass.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

constexpr size_t kSplitAt = 1 << 20;
constexpr size_t kBlock = 256;  // positions whose bitmap words are requested together

// How far the bytes that an anchor position's segments read reach before and
// after it; after covers the 8 bytes the anchor probe reads.
struct anchorReach {
  int64_t before = 0;
  int64_t after = 8;
};

anchorReach reachOf(const DB& db) {
  anchorReach r;
  for (const segment& s : db.segments) {
    if (s.anchor < 0) continue;
    r.before = std::max<int64_t>(r.before, s.anchor);
    r.after = std::max<int64_t>(r.after, static_cast<int64_t>(s.length) - s.anchor);
  }
  return r;
}

}  // namespace

size_t deadKeys::slotOf(uint32_t key) const {
  // The product's high bits mix every bit of the key.
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15u) >> 32) & (slots_.size() - 1);
}

size_t deadKeys::indexOf(uint32_t key) const {
  if (used_ == 0) return slots_.size();
  for (size_t i = slotOf(key);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].key == 0) return slots_.size();
    if (slots_[i].key == uint64_t{key} + 1) return i;
  }
}

bool deadKeys::seen(uint32_t key, size_t pos) {
  const size_t i = indexOf(key);
  if (i == slots_.size()) return false;
  slots_[i].pos = static_cast<int64_t>(pos);
  return true;
}

int64_t deadKeys::lastSeen(uint32_t key) const {
  const size_t i = indexOf(key);
  return i == slots_.size() ? -1 : slots_[i].pos;
}

void deadKeys::insert(uint32_t key, size_t pos) {
  if (seen(key, pos)) return;
  if (2 * (used_ + 1) > slots_.size()) {
    std::vector<slot> old = std::exchange(slots_, std::vector<slot>(std::max<size_t>(16, 2 * slots_.size())));
    used_ = 0;
    for (const slot& kept : old) {
      if (kept.key != 0) insert(static_cast<uint32_t>(kept.key - 1), static_cast<size_t>(kept.pos));
    }
  }
  size_t i = slotOf(key);
  while (slots_[i].key != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = slot{uint64_t{key} + 1, static_cast<int64_t>(pos)};
  ++used_;
}

void deadKeys::join(const deadKeys& later) {
  for (const slot& kept : later.slots_) {
    if (kept.key != 0) insert(static_cast<uint32_t>(kept.key - 1), static_cast<size_t>(kept.pos));
  }
}

bool scanState::late() {
  if (!expired && clock::now() >= deadline) expired = true;
  return expired;
}

bool scanState::charge(size_t spans) {
  spansLeft -= static_cast<int64_t>(spans);
  if (spansLeft >= 0) return true;
  overflowed = true;
  return false;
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

void scanState::hold(int64_t a, int64_t b, int64_t before, int64_t after) {
  const int64_t lo = std::max<int64_t>(0, a - before), hi = std::min(size(), b + after);
  if (lo >= dataAt && hi <= dataAt + static_cast<int64_t>(data.size())) return;
  data = source->read(lo, static_cast<size_t>(hi - lo), held_);
  dataAt = lo;
}

segmentNote& scanState::note(uint32_t s) {
  if (notes_.empty()) notes_.resize(db->segments.size() / kNotesPage + 1);
  std::unique_ptr<segmentNote[]>& page = notes_[s / kNotesPage];
  if (!page) page = std::make_unique<segmentNote[]>(kNotesPage);
  return page[s % kNotesPage];
}

const segmentNote* scanState::noteOf(uint32_t s) const {
  if (s / kNotesPage >= notes_.size() || !notes_[s / kNotesPage]) return nullptr;
  const segmentNote& n = notes_[s / kNotesPage][s % kNotesPage];
  return n.state == segmentNote::kUntouched ? nullptr : &n;
}

window scanState::verifiedSpan(uint32_t s) const {
  const segmentNote* n = noteOf(s);
  const uint32_t h = twins_ ? twins_->headOf(s) : s;
  const segmentNote* head = noteOf(h);
  if (!n || !head || n->first < 0) return window{0, -1};
  int64_t last = head->last;
  if (const int64_t seen = dead_[head->table].lastSeen(head->key); seen >= 0)
    last = std::max(last, seen - db->segments[h].anchor);
  return window{n->first, std::min(n->hi, last)};
}

void scanState::openNote(uint32_t s, segmentNote& n) {
  const DB& d = *db;
  touched_.push_back(s);
  n.state = segmentNote::kSettled;
  const segment& seg = d.segments[s];
  const pattern& p = d.patterns[seg.pattern];
  const uint32_t owner = p.flags & kPatternSubSig ? d.logicals[p.owner].name : p.owner;
  window where;
  if (!wanted(p.target) || d.isIgnored(owner) || !windowOf(p.offset, info, where)) return;
  // The segments before this one span their lengths and at least their
  // gaps' least, at most their greatest.
  int64_t lo = where.lo, hi = where.hi;
  for (uint32_t k = p.seg + 1; k <= s; ++k) {
    const segment& before = d.segments[k - 1];
    const segment& at = d.segments[k];
    lo += before.length + at.gapMin;
    hi = at.gapMax == kUnbounded || hi >= kFar ? kFar : hi + before.length + at.gapMax;
  }
  n.lo = std::max<int64_t>(lo, 0);
  n.hi = std::min<int64_t>(hi, size() - seg.length);
  if (n.lo <= n.hi) n.state = segmentNote::kOpen;
}

void scanState::openClass(uint32_t s, std::span<const uint32_t> members) {
  segmentNote& head = note(s);
  for (uint32_t m : members) {
    segmentNote& n = m == s ? head : note(m);
    openNote(m, n);
    if (n.state != segmentNote::kOpen) continue;
    head.classLo = head.live == 0 ? n.lo : std::min(head.classLo, n.lo);
    head.classHi = std::max(head.classHi, n.hi);
    ++head.live;
  }
}

void scanState::settle(segmentNote& member, segmentNote& head) {
  member.state = segmentNote::kSettled;
  --head.live;
}

void scanState::tryEntry(uint32_t s, anchorTable table, uint32_t key, size_t pos, bool& settled) {
  if (twins_->passedOver(s)) return;  // its head stands for it
  segmentNote& head = note(s);
  if (head.state == segmentNote::kUntouched) {
    head.table = table;
    head.key = key;
    head.twins = twins_->classOf(s);
    openClass(s, classOf(s, head));
  }
  const DB& d = *db;
  const segment& seg = d.segments[s];
  const int64_t start = static_cast<int64_t>(pos) - seg.anchor;
  const int64_t end = start + static_cast<int64_t>(seg.length);
  // The window around the anchor holds every segment that can start there.
  if (start < head.classLo || start < dataAt || end > dataAt + static_cast<int64_t>(data.size())) return;
  head.last = start;  // where the anchor window is, the segment may start
  if (head.live == 0) return;
  const std::span<const uint32_t> members = classOf(s, head);
  if (start > head.classHi) {
    // Starts only grow: none can be wanted again.
    for (uint32_t m : members) {
      segmentNote& n = m == s ? head : note(m);
      if (n.state == segmentNote::kOpen) settle(n, head);
    }
    settled = true;
    return;
  }
  const bool noCase = d.patterns[seg.pattern].flags & kPatternNoCase;
  if (!verify(d.program(seg), data, static_cast<uint64_t>(start - dataAt), noCase)) return;
  for (uint32_t m : members) {
    segmentNote& n = m == s ? head : note(m);
    if (n.state != segmentNote::kOpen || start < n.lo) continue;
    if (start <= n.hi) {
      if (n.first < 0) n.first = start;
      ++n.count;
      // A sub-signature of one segment counts on; a body of one is found, and
      // a pattern of several is decided by the second walk from here.
      const pattern& p = d.patterns[d.segments[m].pattern];
      if (p.nseg == 1 && (p.flags & kPatternSubSig)) continue;
    }
    settle(n, head);
    settled = true;
  }
}

bool scanState::allSettled(std::span<const uint64_t> entries) {
  return std::ranges::all_of(entries, [&](uint64_t e) {
    const uint32_t s = entrySegment(e);
    const segmentNote* n = noteOf(s);
    return twins_->passedOver(s) || (n && n->live == 0);
  });
}

std::pair<size_t, size_t> scanState::runOf(anchorTable table, uint32_t key) {
  keyRun& last = lastRun_[table];
  if (last.key == key) return {last.first, last.end};
  const DB& d = *db;
  if (table == kAnchors2 || table == kAnchors2i) {
    const std::vector<uint32_t>& at = d.summary().runs2[table - kAnchors2];
    last = keyRun{key, at[key], at[key + 1]};
  } else {
    const auto [first, end] = table == kAnchors4i ? lookup4(d.anchors4i, d.index4i, key) : lookup4(d.anchors4, d.index4, key);
    last = keyRun{key, first, end};
  }
  return {last.first, last.end};
}

void scanState::probe4(anchorTable table, uint32_t key, size_t pos) {
  deadKeys& dead = dead_[table];
  if (!dead.empty() && dead.seen(key, pos)) return;
  const DB& d = *db;
  const bool fold = table == kAnchors4i;
  const std::span<const uint64_t> entries = fold ? d.anchors4i : d.anchors4;
  const auto [first, end] = runOf(table, key);
  if (first == end) return;
  bool settled = false;
  if (const neighbourFilter::filedRun* filtered = neighbours_->find(table, first)) {
    // Only the segments that the bytes next to the window allow.
    neighbours_->forAllowed(*filtered, data, pos - static_cast<size_t>(dataAt),
                            [&](uint32_t s) { tryEntry(s, table, key, pos, settled); });
  } else {
    const std::span<const uint64_t> ext = fold ? d.ext4i : d.ext4;
    // The bytes after the window, packed big-endian from the top byte down.
    size_t restLen = std::min<size_t>(static_cast<size_t>(size()) - pos - 4, 4);
    uint32_t rest = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(data.data()) + (pos - static_cast<size_t>(dataAt)) + 4;
    for (size_t k = 0; k < restLen; ++k) rest |= static_cast<uint32_t>(fold ? lower(p[k]) : p[k]) << (24 - 8 * k);
    forRun(table, first, end, [&](size_t i) {
      uint64_t x = ext[i];
      uint32_t m = static_cast<uint32_t>(x & 0xFF);
      if (restLen < m) return;
      if (m > 0) {
        uint32_t mask = m >= 4 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (8 * m));
        if ((static_cast<uint32_t>(x >> 32) ^ rest) & mask) return;
      }
      tryEntry(entrySegment(entries[i]), table, key, pos, settled);
    });
  }
  if (settled && allSettled(entries.subspan(first, end - first))) dead.insert(key, pos);
}

void scanState::probe2(anchorTable table, uint32_t key, size_t pos) {
  deadKeys& dead = dead_[table];
  if (!dead.empty() && dead.seen(key, pos)) return;
  const std::span<const uint64_t> entries = table == kAnchors2i ? db->anchors2i : db->anchors2;
  const auto [first, end] = runOf(table, key);
  if (first == end) return;
  const std::span<const uint64_t> run = entries.subspan(first, end - first);
  bool settled = false;
  if (const neighbourFilter::filedRun* filtered = neighbours_->find(table, first)) {
    // Only the segments that the bytes next to the window allow.
    neighbours_->forAllowed(*filtered, data, pos - static_cast<size_t>(dataAt),
                       [&](uint32_t s) { tryEntry(s, table, key, pos, settled); });
  } else {
    forRun(table, first, first + run.size(),
           [&](size_t i) { tryEntry(entrySegment(entries[i]), table, key, pos, settled); });
  }
  if (settled && allSettled(run)) dead.insert(key, pos);
}

// Positions [a, e) must lie in data, with the bytes an anchor there reads
// (its 8 bytes and the segments anchored at it) also in data or past the end.
void scanState::anchorRange(size_t a, size_t e) {
  const DB& d = *db;
  twins_ = &d.summary().twins;
  neighbours_ = &d.summary().neighbours;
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
    if (has4 && (bits4[h >> 14] >> ((h >> 8) & 63) & 1)) probe4(kAnchors4, key, pos);
    if (has4i && (bits4i[hf >> 14] >> ((hf >> 8) & 63) & 1)) probe4(kAnchors4i, folded, pos);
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
        if (bit2(d.bits2, key)) probe2(kAnchors2, key, pos);
      }
      if (has2i) {
        uint32_t key = static_cast<uint32_t>(lower(p[0])) << 8 | lower(p[1]);
        if (bit2(d.bits2i, key)) probe2(kAnchors2i, key, pos);
      }
    }
    block = blockEnd;
  }
}

void scanState::joinNotes(scanState& upper) {
  for (uint32_t s : upper.touched_) {
    const segmentNote& later = *upper.noteOf(s);
    segmentNote& n = note(s);
    if (n.state == segmentNote::kUntouched) {
      touched_.push_back(s);
      n = later;
      continue;
    }
    if (n.first < 0) n.first = later.first;
    if (later.last >= 0) n.last = later.last;
    n.count += later.count;
  }
  for (int table = 0; table < 4; ++table) dead_[table].join(upper.dead_[table]);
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
  // The upper half's starts all lie above the lower half's.
  joinNotes(upper);
}

void scanState::anchorPassAll() {
  const int64_t n = size();
  if (!source || static_cast<int64_t>(chunk) >= n) {
    if (source) hold(0, n, 0, 0);
    anchorPass(0, static_cast<size_t>(n));
    return;
  }
  const anchorReach r = reachOf(*db);
  for (int64_t lo = 0, hi; lo < n && !cutShort(); lo = hi) {
    hi = std::min<int64_t>(n, lo + static_cast<int64_t>(chunk));
    hold(lo, hi, r.before, r.after);
    anchorPass(static_cast<size_t>(lo), static_cast<size_t>(hi));
  }
}

}  // namespace clamav
