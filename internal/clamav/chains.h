// The second walk of a body stage: patterns of several segments decided
// where their segments are found. Each segment is looked for by its search
// key within the bounds its pattern allows (segments with the same program
// and case rule, of any pattern, verified once at a position), and the
// walk takes the positions where keys occur in ascending order, so that
// every reached start of a segment is known before a start of the next one
// is decided: a start of segment i is reached when a reached start of
// segment i - 1 lies within the gap before it (always, for segment 0,
// within the pattern's offset window). A pattern keeps only where its next
// segments may still start (reachList): after an open gap the earliest
// reached start of the segment before, after a bounded gap the reached
// starts within its width; spans the walk has passed are dropped, and the
// memory is charged to the stage's account (scanState::charge).
//
// A chainSearch belongs to one stage and one thread, and borrows the stage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clamav/reach_list.h"
#include "internal/clamav/search.h"

namespace clamav {

class chainSearch {
 public:
  // best is the lowest body pattern already found: a body pattern above it
  // or any sub-signature needs no decision once a body pattern is found.
  chainSearch(scanState& state, std::optional<uint32_t> best) : state_(state), best_(best) {}

  // Adds pattern p (of one segment or more), decided for existence when
  // plain is set and counted otherwise; nothing is added when its bounds
  // leave it no room.
  void add(uint32_t p, bool plain);
  // Walks the buffer where the added patterns may occur. Stops early when
  // the stage runs out of time or memory (see scanState::cutShort).
  void run();
  // Each added pattern with its outcome: occurrences, or 1 for a plain one found.
  struct decided {
    uint32_t pattern;
    int64_t count;
  };
  std::vector<decided> outcomes() const;

 private:
  struct chain {
    uint32_t pattern = 0;
    bool plain = false;
    bool done = false;
    int64_t count = 0;
    std::vector<window> ranges;    // where each segment may start; emptied once it is no longer needed
    std::vector<reachList> reach;  // where each segment but the first continues a chain
    std::vector<int64_t> keyAt;    // each segment's key offset: it is found at start + keyAt
  };
  struct member {
    uint32_t chain;
    uint32_t seg;  // within its pattern
  };
  // Segments of the chains with one program and case rule.
  struct segClass {
    std::string_view program;
    bool noCase = false;
    int64_t length = 0;
    segKey key;                   // ok unset: verified at every start it may have
    window hull{0, -1};           // the starts any member may need
    std::vector<member> members;  // those still needed
  };

  // Where the walk finds positions of keys: every position of the spans
  // probed in the key tables, or, when the classes' hulls together span no
  // more than the buffer, each class's next occurrence by a substring search.
  void walk();
  void seekEach();
  // Decides the members of class c at start h, found at position h + key.at.
  void event(segClass& c, int64_t h);
  void reached(chain& ch, uint32_t i, int64_t h, int64_t foundAt);
  // Ends a chain: found, when plain, or no longer needed.
  void finish(chain& ch);
  bool pending() const { return live_ > 0 && !state_.cutShort(); }
  // Reads the deadline once per 65,536 steps (positions walked, members visited).
  bool timeUp();
  // Ranges of positions where the keys of the classes may occur, merged.
  std::vector<window> keySpans() const;

  scanState& state_;
  std::optional<uint32_t> best_;
  std::vector<chain> chains_;
  std::vector<segClass> classes_;
  std::map<std::pair<std::string_view, bool>, uint32_t> classIndex_;  // by program and case rule
  std::vector<member> needed_;  // the members of the class being decided that want its start
  size_t live_ = 0;             // chains not done
  uint64_t steps_ = 0;          // for the deadline
  uint64_t nextCheck_ = 0;
};

}  // namespace clamav
