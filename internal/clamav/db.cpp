/*
 * Adds up the memory of a database's flat tables, each as its entry count times the width of one
 * entry. The lazily made regexps and scan summary are not part of the sum.
 */
#include "internal/clamav/db.h"

namespace clamav {

int64_t DB::MemoryBytes() const {
  // Record sizes as the cache file lays them out.
  constexpr int64_t kSegmentBytes = 28, kPatternBytes = 28, kLogicalBytes = 80, kPCREBytes = 36;
  // Only the name offsets need a factor here, 4 bytes each; the other sizes are added as bytes.
  int64_t total = static_cast<int64_t>(names.arena.size() + names.offsets.size() * 4 + progs.size() +
                                       segTarget.size() + pcreSrc.size());
  // These tables hold uint64_t entries, hence 8 bytes apiece.
  for (const auto* words : {&ignored, &anchors4, &anchors4i, &anchors2, &anchors2i, &bits4, &bits4i, &bits2, &bits2i,
                            &ext4, &ext4i}) {
    total += static_cast<int64_t>(words->size()) * 8;
  }
  total += static_cast<int64_t>(exprs.size() + index4.size() + index4i.size()) * 4;
  for (const auto* triple : {&fileHash, &sectionHash, &allow}) {
    for (const hashTable& t : *triple) total += static_cast<int64_t>(t.data.size());
  }
  total += static_cast<int64_t>(segments.size()) * kSegmentBytes + static_cast<int64_t>(patterns.size()) * kPatternBytes +
           static_cast<int64_t>(logicals.size()) * kLogicalBytes + static_cast<int64_t>(pcres.size()) * kPCREBytes;
  return total;
}

}  // namespace clamav
