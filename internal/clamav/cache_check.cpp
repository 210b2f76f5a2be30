// The coherence pass over a mapped DB: one linear walk of every table that
// holds indexes into another, refusing anything the scan could read out of range.
#include <cstring>

#include "internal/clamav/anchor_index.h"
#include "internal/clamav/cache_layout.h"
#include "internal/clamav/expr.h"
#include "internal/clamav/program.h"

namespace clamav {

namespace {

// The start is tested first, so size - start cannot wrap, and start + length, which could
// overflow, is never formed. With size 10, a start of 8 takes a length of 2 but not 3, and a start
// of 11 fails at once.
bool within(uint64_t start, uint64_t length, uint64_t size) { return start <= size && length <= size - start; }

bool validOffset(const offset& o) { return o.kind <= kOffsetInSection; }

// Offsets begin at 0, never go back and end inside the arena, so the bytes between two neighbours
// are a real range; a step back would give a wrapped length. Equal neighbours pass, as an empty
// range.
bool validNames(const names& n) {
  if (n.offsets.empty()) return true;
  if (n.offsets[0] != 0) return false;
  for (size_t i = 1; i < n.offsets.size(); ++i) {
    if (n.offsets[i] < n.offsets[i - 1]) return false;
  }
  return n.offsets[n.offsets.size() - 1] <= n.arena.size();
}

// Postfix words: known operators, comparisons followed by their two operands,
// pushes of existing sub-signatures.
bool validExpr(std::span<const uint32_t> words, uint32_t subs) {
  for (size_t i = 0; i < words.size(); ++i) {
    // The top 4 bits hold the operator and the low 28 its argument.
    uint32_t op = words[i] >> 28, arg = words[i] & ((1u << 28) - 1);
    if (op == kExprPush) {
      if (arg >= subs) return false;
    } else if (op == kExprEqual || op == kExprGreater || op == kExprLess) {
      // The two operands are plain words that could look like operators, so they are skipped
      // rather than checked. A comparison at word 0 needs at least 3 words in all.
      if (words.size() - i - 1 < 2) return false;
      i += 2;
    } else if (op != kExprAnd && op != kExprOr) {
      return false;
    }
  }
  return true;
}

bool validHashes(const std::array<hashTable, 3>& triple, uint32_t nameCount, bool named) {
  for (const hashTable& t : triple) {
    if (!named) continue;
    for (size_t i = 0; i < t.Len(); ++i) {
      uint32_t name;
      // The name index sits at byte 4 of a record and is copied out, so the record needs no
      // alignment.
      std::memcpy(&name, t.record(i).data() + 4, 4);
      if (name >= nameCount) return false;
    }
  }
  return true;
}

// Ascending entries of anchored segments.
bool validAnchors(const DB& db, std::span<const uint64_t> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    // Equal neighbours pass; only a descending step is refused.
    if (i > 0 && entries[i] < entries[i - 1]) return false;
    uint32_t s = entrySegment(entries[i]);
    // An entry may only lead to a segment that has an anchor, since its position is needed to
    // place the segment.
    if (s >= db.segments.size() || db.segments[s].anchor < 0) return false;
  }
  return true;
}

// The bucket index of a 4-byte table: entry i lies in the range of its bucket.
bool validIndex(std::span<const uint64_t> entries, std::span<const uint32_t> index) {
  // With both ends fixed at 0 and the entry count, and no step down between them, every bucket
  // range lies inside the entries.
  if (index.size() != kIndex4Entries || index[0] != 0 || index[kIndex4Entries - 1] != entries.size()) return false;
  for (size_t b = 1; b < index.size(); ++b) {
    if (index[b] < index[b - 1]) return false;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    // If index[3] is 5 and index[4] is 7, entries 5 and 6 must be the ones whose key shifted right
    // by 12 gives 3.
    uint32_t bucket = entryKey(entries[i]) >> 12;
    if (i < index[bucket] || i >= index[bucket + 1]) return false;
  }
  return true;
}

}  // namespace

bool coherent(const DB& db) {
  const uint32_t nameCount = db.names.Len();
  // Sizes come first because the loops below index one table by another's length, as with
  // segTarget and segments. The ignored table needs a word more than nameCount / 64: 64 names ask
  // for 2 words.
  if (db.bits4.size() != kBits4Words || db.bits4i.size() != kBits4Words || db.bits2.size() != kBits2Words ||
      db.bits2i.size() != kBits2Words || db.segments.size() != db.segTarget.size() ||
      db.anchors4.size() != db.ext4.size() || db.anchors4i.size() != db.ext4i.size() ||
      db.ignored.size() < nameCount / 64 + 1)
    return false;
  if (!validNames(db.names)) return false;
  if (!validHashes(db.fileHash, nameCount, true) || !validHashes(db.sectionHash, nameCount, true)) return false;

  for (const segment& s : db.segments) {
    // The program's range must hold before db.program(s) is walked below.
    if (!within(s.prog, s.progLen, db.progs.size()) || s.pattern >= db.patterns.size()) return false;
    // An anchor of -1 is accepted as none. Otherwise two bytes from the anchor on must fit in the
    // segment: an anchor of 3 needs a length of at least 5.
    if (s.anchor < -1 || (s.anchor >= 0 && static_cast<uint64_t>(s.anchor) + 2 > s.length)) return false;
    if (programLength(db.program(s)) != s.length) return false;
  }
  for (const logical& l : db.logicals) {
    if (l.name >= nameCount || l.first > db.patterns.size() || !within(l.expr, l.exprLen, db.exprs.size()) ||
        !validExpr(std::span<const uint32_t>(db.exprs).subspan(l.expr, l.exprLen), l.subs))
      return false;
  }
  for (size_t p = 0; p < db.patterns.size(); ++p) {
    const pattern& pat = db.patterns[p];
    if (pat.nseg == 0 || !within(pat.seg, pat.nseg, db.segments.size()) || pat.flags > 3 || !validOffset(pat.offset))
      return false;
    // The flag decides what owner means: an index into the logicals for a sub-signature, a name
    // index otherwise.
    if (pat.flags & kPatternSubSig) {
      if (pat.owner >= db.logicals.size() || pat.sub >= db.logicals[pat.owner].subs) return false;
    } else if (pat.owner >= nameCount) {
      return false;
    }
    // Segments and patterns must point at each other, so two patterns cannot share a segment, and
    // the target kept beside each segment must agree with its pattern's.
    for (uint32_t k = pat.seg; k < pat.seg + pat.nseg; ++k) {
      if (db.segments[k].pattern != p || static_cast<uint8_t>(db.segTarget[k]) != pat.target) return false;
    }
  }
  for (size_t r = 0; r < db.pcres.size(); ++r) {
    const pcreRecord& rec = db.pcres[r];
    // Records must be in ascending order of logical, which keeps those of one logical together.
    // The logical index is tested first because the later conditions read that logical's subs.
    if (rec.logical >= db.logicals.size() || rec.sub >= db.logicals[rec.logical].subs ||
        (r > 0 && rec.logical < db.pcres[r - 1].logical) || !validOffset(rec.offset) ||
        !within(rec.expr, rec.exprLen, db.exprs.size()) || !within(rec.src, rec.srcLen, db.pcreSrc.size()) ||
        !validExpr(std::span<const uint32_t>(db.exprs).subspan(rec.expr, rec.exprLen), db.logicals[rec.logical].subs))
      return false;
  }
  return validAnchors(db, db.anchors4) && validAnchors(db, db.anchors4i) && validAnchors(db, db.anchors2) &&
         validAnchors(db, db.anchors2i) && validIndex(db.anchors4, db.index4) && validIndex(db.anchors4i, db.index4i);
}

}  // namespace clamav
