// Finding body patterns in a buffer in two walks, with memory set by the
// database, never by the file.
//  - The anchor pass probes the anchor tables at every position and verifies
//    the candidate segments (twins once for all of them). Of each anchored
//    segment it keeps a note: where its pattern lets it start, the first
//    start verified there, the last place its anchor window was seen and,
//    for a sub-signature of one segment, how many starts. A segment that can
//    tell nothing more (found, past where it may start) is settled and no
//    longer verified, and an anchor key whose segments are all settled is no
//    longer looked up, only marked where it is seen.
//  - A pattern of several segments whose anchored segments all occur is then
//    decided by a second walk over where it may occur (see chains.h): each of
//    its segments is found by its search key and decided where it is found,
//    in the order of the walk, keeping only where the next segment may start.
// As ClamAV counts, a pattern occurs once for each start of its last segment
// that a chain from a start of its first reaches.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/clamav/db.h"
#include "internal/clamav/source.h"
#include "internal/clamav/target.h"

namespace clamav {

// Spans of starts (16 bytes each) the patterns of one stage may hold while
// they are decided: 16 MiB. The starts a segment holds are bounded by the
// reach of the gaps after it, so only a database of many segments whose
// bounded gaps reach far past many occurrences of them can come near it.
inline constexpr int64_t kMaxReachSpans = int64_t{1} << 20;

// Farther than any position: the end of an open-ended gap's reach.
inline constexpr int64_t kFar = INT64_MAX / 4;

// The search key of a segment: 1 to 8 literal bytes at offset at of the
// segment, compared after lower() when the pattern ignores case.
struct segKey {
  bool ok = false;
  bool fold = false;
  uint32_t at = 0;
  std::string lit;  // folded when fold is set

  // The first position from f to g at which the key occurs within data, or -1.
  int64_t next(std::string_view data, int64_t f, int64_t g) const;
  // Whether the key occurs at position q of data, which holds its bytes.
  bool occursAt(std::string_view data, size_t q) const;
};

segKey pickKey(std::string_view program, bool caseInsensitive);

// What the anchor pass keeps of one anchored segment.
struct segmentNote {
  enum : uint8_t { kUntouched = 0, kOpen = 1, kSettled = 2 };
  uint8_t state = kUntouched;
  // Of the twin class this segment heads (itself alone when it has no twin):
  // its anchor key, its members still open and where any of them may start,
  // and the last start at which its anchor window was seen while its key was
  // looked up (see deadKeys for later ones).
  anchorTable table = kAnchors4;
  uint32_t key = 0;
  uint32_t live = 0;
  std::span<const uint32_t> twins;  // its class, head first, or empty
  int64_t classLo = 0, classHi = -1;
  int64_t last = -1;
  // Where the segment may start: its pattern's offset window moved on by
  // what the segments before it span at least and at most.
  int64_t lo = 0, hi = -1;
  int64_t first = -1;  // the first start verified within [lo, hi]
  uint64_t count = 0;  // starts verified within [lo, hi], for a sub-signature of one segment
};

// The keys of one anchor table whose segments are all settled, so no longer
// looked up, each with the last position where it was seen since.
class deadKeys {
 public:
  bool empty() const { return used_ == 0; }
  // Whether key is dead; if so, pos is where it was last seen.
  bool seen(uint32_t key, size_t pos);
  void insert(uint32_t key, size_t pos);
  // Where a dead key was last seen, or -1 when it is not dead.
  int64_t lastSeen(uint32_t key) const;
  // Takes the keys of later, whose positions all lie past these.
  void join(const deadKeys& later);

 private:
  struct slot {
    uint64_t key = 0;  // the key + 1, 0 when free
    int64_t pos = -1;
  };
  size_t slotOf(uint32_t key) const;
  // The slot that holds key, or slots_.size() when none does.
  size_t indexOf(uint32_t key) const;
  std::vector<slot> slots_;  // a power of two of them
  size_t used_ = 0;
};

// What a body stage found: the lowest body pattern that occurs (its name
// not ignored), and the occurrences of sub-signatures by logical << 16 | sub.
struct stageOutcome {
  std::optional<uint32_t> body;
  std::map<uint64_t, int64_t> counts;
};

// One body stage's search. Positions are offsets in the stage's whole
// buffer of size() bytes; data holds the bytes from dataAt on, either the
// whole buffer (source null) or one window of the source, which supplies
// any other range on demand. A state belongs to one thread.
struct scanState {
  using clock = std::chrono::steady_clock;

  clock::time_point deadline;
  bool expired = false;
  // Set when the spans held outgrew spansLeft: the stage is cut short.
  bool overflowed = false;
  const DB* db = nullptr;
  std::string_view data;
  int64_t dataAt = 0;
  byteSource* source = nullptr;
  int64_t length = 0;       // the whole buffer's size when source is set
  size_t chunk = SIZE_MAX;  // the most positions a window or a read of the source spans
  fileInfo info;
  bool normal = false;
  int64_t spansLeft = kMaxReachSpans;
  // PCRE text cache: the transcoded buffer from textLo on.
  bool hasText = false;
  std::string text;
  int64_t textLo = 0, textHi = 0;

  bool late();
  // Whether the stage was cut short by its deadline or its memory bound.
  bool cutShort() const { return expired || overflowed; }
  int64_t size() const { return source ? length : static_cast<int64_t>(data.size()); }
  // The most positions one window spans: the whole buffer when it is held whole.
  int64_t windowSpan() const { return static_cast<int64_t>(std::min<size_t>(chunk, static_cast<size_t>(size()) + 1)); }
  // Bytes [lo, hi) of the whole buffer: from data when it holds them, else read
  // from the source into a scratch buffer that the next call may replace.
  std::string_view bytes(int64_t lo, int64_t hi);
  // Points data at the bytes [a - before, b + after) of the buffer, clipped.
  void hold(int64_t a, int64_t b, int64_t before, int64_t after);
  // Adds spans to the stage's account; false, with overflowed set, past it.
  bool charge(size_t spans);
  void refund(size_t spans) { spansLeft += static_cast<int64_t>(spans); }

  // The anchor pass over positions [a, b) of data; large ranges run in two tasks.
  void anchorPass(size_t a, size_t b);
  void anchorRange(size_t a, size_t e);
  // The anchor pass over the whole buffer, a window of the source at a time.
  void anchorPassAll();
  // The note the anchor pass made of segment s, or null when it made none.
  const segmentNote* noteOf(uint32_t s) const;
  // Where the anchor pass verified segment s, which it noted: from its first
  // start to no later than where its anchor window was last seen.
  window verifiedSpan(uint32_t s) const;

  // Every pattern the anchor pass found a hint of, decided.
  stageOutcome decideAll();
  // Occurrences of pattern p whose first segment starts within the window its
  // offset allows; with plain set, 1 as soon as one occurs. A pattern of one
  // segment that is not a sub-signature is noted once found, so it counts 1.
  int64_t count(uint32_t p, bool plain);

 private:
  static constexpr size_t kNotesPage = 32;

  std::string scratch_;
  std::string held_;  // the window of the source that data views
  const segmentTwins* twins_ = nullptr;
  const neighbourFilter* neighbours_ = nullptr;
  std::vector<std::unique_ptr<segmentNote[]>> notes_;  // pages of kNotesPage notes, made on first use
  std::vector<uint32_t> touched_;                      // the segments noted, in the order first met
  deadKeys dead_[4];  // by anchorTable
  // The run of entries of the key each table was last probed for: a file
  // that repeats one window finds it without a search.
  struct keyRun {
    uint64_t key = UINT64_MAX;  // none yet
    size_t first = 0, end = 0;
  };
  keyRun lastRun_[4];  // by anchorTable
  // The entries [first, end) of key in table, through lastRun_.
  std::pair<size_t, size_t> runOf(anchorTable table, uint32_t key);

  bool wanted(uint8_t target) const;
  segmentNote& note(uint32_t s);
  // The class s heads, s first: its twins, or s alone.
  static std::span<const uint32_t> classOf(const uint32_t& s, const segmentNote& head) {
    return head.twins.empty() ? std::span<const uint32_t>(&s, 1) : head.twins;
  }
  // Opens the notes of the class s heads (s alone when it has no twin).
  void openClass(uint32_t s, std::span<const uint32_t> members);
  void openNote(uint32_t s, segmentNote& n);
  void settle(segmentNote& member, segmentNote& head);
  // Tries the entry of segment s, filed under key of table, at anchor
  // position pos; settled is set when a segment became settled.
  void tryEntry(uint32_t s, anchorTable table, uint32_t key, size_t pos, bool& settled);
  // Whether no segment of these entries needs verifying any more.
  bool allSettled(std::span<const uint64_t> entries);
  // Tries the entries of a key at anchor position pos, those of twins
  // through their heads only.
  void probe4(anchorTable table, uint32_t key, size_t pos);
  void probe2(anchorTable table, uint32_t key, size_t pos);
  template <class Try>
  void forRun(anchorTable table, size_t first, size_t end, Try&& tryIndex) {
    if (const std::span<const uint32_t> some = twins_->entriesToTry(table, first); !some.empty()) {
      for (uint32_t i : some) tryIndex(i);
    } else {
      for (size_t i = first; i < end; ++i) tryIndex(i);
    }
  }
  // Joins the notes of the upper half of a split pass, which begin where these end.
  void joinNotes(scanState& upper);
};

}  // namespace clamav
