// Finding body patterns in a buffer: one anchor pass that verifies the
// anchored segments at every position, then per-pattern counting that joins
// segments across their gaps.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/clamav/db.h"
#include "internal/clamav/source.h"
#include "internal/clamav/target.h"

namespace clamav {

inline constexpr size_t kMaxHits = 64;     // verified positions kept per segment
inline constexpr size_t kMaxStarts = 256;  // starts and ends per segment search
inline constexpr int64_t kMaxCount = 8;    // occurrences counted per pattern
inline constexpr size_t kFollowEach = 16;  // starts followed one by one

// The search key of an unanchored segment: a literal of 1 to 8 bytes, or
// (case-insensitive) one byte in its two cases.
struct segKey {
  bool ok = false;
  uint32_t at = 0;
  std::string lit;
  uint8_t b = 0;
  uint8_t alt = 0;

  // The first position of the key from f to g (as the key's own position), or -1.
  int64_t next(std::string_view data, int64_t f, int64_t g) const;
};

segKey pickKey(std::string_view program, bool caseInsensitive);

// Positions are offsets in the stage's whole buffer of size() bytes; data
// holds the bytes from dataAt on, either the whole buffer (source null) or
// one window of the source, which supplies any other range on demand.
struct scanState {
  using clock = std::chrono::steady_clock;

  clock::time_point deadline;
  bool expired = false;
  const DB* db = nullptr;
  std::string_view data;
  int64_t dataAt = 0;
  byteSource* source = nullptr;
  int64_t length = 0;         // the whole buffer's size when source is set
  size_t chunk = SIZE_MAX;    // the most candidate starts a search reads at once
  fileInfo info;
  bool normal = false;
  // Verified starts per segment, ascending: the first kMaxHits only, so a
  // full list says nothing of the positions past its last (starts searches them).
  std::unordered_map<uint32_t, std::vector<uint32_t>> hits;
  // PCRE text cache: the transcoded buffer from textLo on.
  bool hasText = false;
  std::string text;
  int64_t textLo = 0, textHi = 0;

  bool late();
  int64_t size() const { return source ? length : static_cast<int64_t>(data.size()); }
  // Bytes [lo, hi) of the whole buffer: from data when it holds them, else read
  // from the source into a scratch buffer that the next call may replace.
  std::string_view bytes(int64_t lo, int64_t hi);
  // Fills hits for anchors at positions [a, b); large ranges run in two tasks.
  void anchorPass(size_t a, size_t b);
  void anchorRange(size_t a, size_t e);
  // Occurrences (0 to 8) of pattern p within the window its offset allows.
  int64_t count(uint32_t p, bool plain);

  // Internal steps, exposed for tests.
  bool narrow(const pattern& p, int64_t& lo, int64_t& hi);
  // At most limit starts (up to kMaxStarts), ascending.
  std::vector<int64_t> starts(uint32_t seg, const std::vector<window>& windows, size_t limit = kMaxStarts);
  bool follow(const pattern& p, const std::vector<int64_t>& firstStarts);

 private:
  std::string scratch_;
  bool wanted(uint8_t target) const;
  void tryEntry(uint32_t seg, size_t pos);
  // Appends to found the starts that a search of the windows verifies, until found holds limit.
  void searchWindows(uint32_t seg, const std::vector<window>& windows, size_t limit, std::vector<int64_t>& found);
  void probe4(std::span<const uint64_t> entries, std::span<const uint32_t> index, std::span<const uint64_t> ext,
              uint32_t key, size_t pos, bool fold);
};

}  // namespace clamav
