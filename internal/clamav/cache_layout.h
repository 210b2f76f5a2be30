// The 32 tables of a DB in cache-file order, and the record layouts the file
// and memory share.
#pragma once

#include <bit>
#include <cstddef>
#include <span>

#include "internal/clamav/db.h"

namespace clamav {

// Calls visit(table) for each table in file order; works on a const DB too.
template <class D, class Visit>
void tables(D& db, Visit&& visit) {
  visit(db.names.offsets);
  visit(db.names.arena);
  visit(db.ignored);
  visit(db.progs);
  visit(db.segments);
  visit(db.patterns);
  visit(db.logicals);
  visit(db.exprs);
  visit(db.anchors4);
  visit(db.anchors4i);
  visit(db.anchors2);
  visit(db.anchors2i);
  visit(db.bits4);
  visit(db.bits4i);
  visit(db.bits2);
  visit(db.bits2i);
  visit(db.index4);
  visit(db.index4i);
  visit(db.ext4);
  visit(db.ext4i);
  visit(db.segTarget);
  visit(db.pcres);
  visit(db.pcreSrc);
  for (int kind : {kMD5, kSHA1, kSHA256}) {
    visit(db.fileHash[kind].data);
    visit(db.sectionHash[kind].data);
    visit(db.allow[kind].data);
  }
}

// Records are used in place in a mapping, so memory must hold them exactly as the file does.
static_assert(sizeof(offset) == 12 && offsetof(offset, section) == 2 && offsetof(offset, n) == 4 &&
              offsetof(offset, shift) == 8);
static_assert(sizeof(segment) == 28 && offsetof(segment, anchor) == 24);
static_assert(sizeof(pattern) == 28 && offsetof(pattern, nseg) == 4 && offsetof(pattern, target) == 6 &&
              offsetof(pattern, flags) == 7 && offsetof(pattern, offset) == 8 && offsetof(pattern, owner) == 20 &&
              offsetof(pattern, sub) == 24);
static_assert(sizeof(logical) == 80 && offsetof(logical, block) == 8 && offsetof(logical, first) == 64 &&
              offsetof(logical, subs) == 68 && offsetof(logical, expr) == 72 && offsetof(logical, exprLen) == 76);
static_assert(sizeof(pcreRecord) == 36 && offsetof(pcreRecord, sub) == 4 && offsetof(pcreRecord, flags) == 6 &&
              offsetof(pcreRecord, offset) == 8 && offsetof(pcreRecord, expr) == 20 &&
              offsetof(pcreRecord, src) == 28 && offsetof(pcreRecord, srcLen) == 32);
static_assert(std::endian::native == std::endian::little, "the cache file is little-endian and used in place");

// Padding bytes of a record, which the file holds as zero.
struct padding {
  size_t at, len;
};
template <class T>
inline std::span<const padding> paddingOf() {
  return {};
}
template <>
inline std::span<const padding> paddingOf<pattern>() {
  static constexpr padding pads[] = {{9, 1}, {26, 2}};
  return pads;
}
template <>
inline std::span<const padding> paddingOf<logical>() {
  static constexpr padding pads[] = {{4, 4}, {70, 2}};
  return pads;
}
template <>
inline std::span<const padding> paddingOf<pcreRecord>() {
  static constexpr padding pads[] = {{9, 1}};
  return pads;
}

// True when every index the tables hold into each other is in range and the
// sorted tables are sorted, so that scanning can never read out of range.
bool coherent(const DB& db);

}  // namespace clamav
