// A compiled ClamAV signature database: flat tables built once by a Builder or
// mapped from a cache file, then shared read-only by any number of concurrent scans.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clamav/neighbour_filter.h"
#include "internal/clamav/stats.h"
#include "internal/clamav/tables.h"
#include "internal/clamav/twins.h"

namespace re2 {
class RE2;
}

namespace clamav {

// A file exceeding the scan limit (100 MiB); callers compare by identity.
const base::Error& ErrTooLarge();
// A body stage that reached its deadline (20 s), or its bound on the starts
// its patterns hold (which only a database of wide gaps can reach), before
// it found a signature: the file is not known to be clean. Callers compare
// by identity.
const base::Error& ErrTimeUp();
const base::Error& ErrTooManyHits();

struct Detection {
  std::string Name;
  std::string Kind;  // "hash", "section", "body" or "logical"

  friend bool operator==(const Detection&, const Detection&) = default;
};

// Compiled PCRE sub-signatures, made once by the first scan that needs them.
struct pcreCache {
  pcreCache();
  ~pcreCache();
  std::once_flag once;
  std::vector<std::unique_ptr<re2::RE2>> compiled;  // null where the source did not compile
};

// What scans need to know of the tables as a whole, made once by the first
// scan from the tables alone.
struct scanSummary {
  std::once_flag once;
  // A filter of the keys of both 4-byte tables, small enough to stay in a
  // core's own cache (see coarse_pass.h).
  std::vector<uint32_t> coarse;
  // Whether any segment belongs to the normalised text (target 3 or 7); only
  // those are searched in a text's normalised copy.
  bool textTargets = false;
  // Identical anchored segments under one anchor key, verified once for all.
  segmentTwins twins;
  // The long runs of the anchor tables, filed by the bytes next to the window.
  neighbourFilter neighbours;
  // Where the entries of each 2-byte key begin in anchors2 and anchors2i
  // (those of key k are [at[k], at[k + 1])), or empty when a table is.
  std::vector<uint32_t> runs2[2];
};

inline constexpr size_t kBits4Words = 262144;
inline constexpr size_t kBits2Words = 1024;
inline constexpr size_t kIndex4Entries = 1048577;

struct mappedFile;

struct DB {
  clamav::names names;
  table<uint64_t> ignored;
  std::array<hashTable, 3> fileHash;
  std::array<hashTable, 3> sectionHash;
  std::array<hashTable, 3> allow;
  table<char> progs;
  table<segment> segments;
  table<pattern> patterns;
  table<logical> logicals;
  table<uint32_t> exprs;
  table<uint64_t> anchors4, anchors4i;
  table<uint64_t> anchors2, anchors2i;
  table<uint64_t> bits4, bits4i;
  table<uint64_t> bits2, bits2i;
  table<uint32_t> index4, index4i;
  table<uint64_t> ext4, ext4i;
  table<char> segTarget;
  table<pcreRecord> pcres;
  table<char> pcreSrc;
  mutable pcreCache regexps;
  mutable scanSummary summaryCache;
  clamav::Stats Stats;
  // The cache file the tables view, when the DB was opened from one; it is
  // unmapped with the last holder of the DB.
  std::shared_ptr<const mappedFile> mapping;

  // The first matching signature of the file at path, or none. Files above
  // 4 MiB are read a window at a time, so memory stays near the window size
  // (see matcher.h); a file that shrinks while it is scanned is an error,
  // and so is a scan cut short (ErrTimeUp, ErrTooManyHits).
  base::Result<std::optional<Detection>> ScanFile(const std::string& path) const;
  // The first matching signature of buffer, or none; fails only when the
  // scan is cut short (ErrTimeUp, ErrTooManyHits).
  base::Result<std::optional<Detection>> Scan(std::string_view buffer) const;
  // Bytes the tables occupy.
  int64_t MemoryBytes() const;
  // Writes the DB as a compiled cache file (see cache.h).
  base::Status WriteCache(const std::string& path) const;

  bool isIgnored(uint32_t name) const {
    size_t word = name / 64;
    return word < ignored.size() && (ignored[word] >> (name % 64) & 1);
  }
  std::string_view program(const segment& s) const {
    return progs.str().substr(s.prog, s.progLen);
  }
  // The compiled PCRE expressions, one per record (null where one failed).
  const std::vector<std::unique_ptr<re2::RE2>>& pcre() const;
  // The summary of the tables for scans.
  const scanSummary& summary() const;
};

}  // namespace clamav
