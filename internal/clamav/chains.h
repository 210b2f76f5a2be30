// The second walk of a body stage: patterns of several segments decided
// where their segments are found. Each segment is looked for by its search
// key within the bounds its pattern allows (segments with the same program
// and case rule, of any pattern, verified once at a position), and the
// walk takes the positions where keys occur in ascending order, so that
// every reached start of a segment is known before a start of the next one
// is decided: a start of segment i is reached when a reached start of
// segment i - 1 lies within the gap before it (always, for segment 0,
// within the pattern's offset window).
//
// Patterns that share segments share their decisions: a step of chains
// (node) is a segment class reached through the same steps and gaps, and
// every first segment of a class is one step, so patterns that share a
// segment are decided once at each of its occurrences, however many they
// are and whatever follows them; the offset window of a pattern's first
// segment bounds which of its starts the second step takes. The patterns'
// other bounds only narrow where a step is looked for. A step keeps where
// it was reached for the steps after it: where it was first reached within
// the window of each step after an open gap, and, when a bounded gap
// follows it, its reached starts that such a gap can still reach from
// where the walk is (reachList), so that a later step asks whether one
// lies within its own gap. A later step is looked at only while the step
// before it was reached within its gap (armed), so a segment that follows
// many others costs only where one of them occurred. The memory is charged
// to the stage's account (scanState::charge).
//
// A chainSearch belongs to one stage and one thread, and borrows the stage.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/clamav/reach_list.h"
#include "internal/clamav/search.h"

namespace clamav {

class keyGroups;

class chainSearch {
 public:
  // best is the lowest body pattern already found: a body pattern above it
  // or any sub-signature needs no decision once a body pattern is found.
  chainSearch(scanState& state, std::optional<uint32_t> best) : state_(state), best_(best) {}

  // Adds pattern p (of two segments or more), decided for existence when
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
  static constexpr uint32_t kNone = UINT32_MAX;

  // A pattern added: it is decided through the steps of its segments.
  struct chain {
    uint32_t pattern = 0;
    bool plain = false;
    bool done = false;
    int64_t count = 0;           // taken from its last step when it ends
    std::vector<uint32_t> path;  // its steps, one per segment
  };
  // A step of chains: a segment of one class reached through the same steps
  // before it.
  struct node {
    uint32_t cls = 0;
    uint32_t parent = kNone;  // the step before, none for a first segment
    uint32_t gapMin = 0, gapMax = 0;  // the gap after the step before
    window within{-kFar, kFar};       // where a start of the step before may lie
    int64_t from = -1;  // after an open gap: the first start of the step before within
    int64_t length = 0;
    window range{0, -1};         // where any chain through it may need it to start
    std::vector<uint32_t> ends;  // chains whose last segment it is
    uint32_t live = 0;           // chains through it not done
    uint32_t liveEnds = 0;       // chains ending here not done, and of those the plain ones
    uint32_t plainEnds = 0;
    int64_t count = 0;  // reached starts, when it ends chains
    // For the steps after it: whether one follows a bounded gap, the most
    // such a gap reaches past a start (length + gap), and the largest key
    // offset of their segments.
    bool bounded = false;
    int64_t reachAfter = 0;
    int64_t keyAfter = 0;
    int64_t first = -1;  // its earliest reached start
    int64_t last = -1;   // its latest reached start
    reachList starts;    // its reached starts that a bounded gap after it may still reach
    // The steps after it over bounded gaps that are not armed: they are
    // armed when it is reached, and disarmed when the walk finds them past
    // their gap's reach.
    std::vector<uint32_t> disarmed;
    // The steps after it over open gaps, by where their step before may lie,
    // ascending from opensAt once sorted: each is armed at the first start
    // within it.
    std::vector<std::pair<window, uint32_t>> opens;
    size_t opensAt = 0;
    bool opensSorted = false;
  };
  // Segments of the steps with one program and case rule.
  struct segClass {
    std::string_view program;
    bool noCase = false;
    int64_t length = 0;
    segKey key;                    // ok unset: verified at every start it may have
    window hull{0, -1};             // the starts any of its steps may need
    uint32_t live = 0;              // its steps still needed
    std::vector<uint32_t> firsts;   // its steps that begin chains, while needed
    std::vector<uint32_t> armed;    // its later steps whose step before was reached within their gap
    bool needed() const { return live > 0; }
  };

  uint32_t classOf(std::string_view program, bool noCase, int64_t length);
  // The step of class cls after step parent over a gap where the step
  // before may start within, or the first step of cls; made when new.
  uint32_t stepAfter(uint32_t parent, uint32_t gapMin, uint32_t gapMax, uint32_t cls, window within);
  // Arms the steps after n over open gaps whose window holds its start h.
  void armOpens(node& n, int64_t h);

  // Where the walk finds positions of keys: every position of the spans
  // probed in the key tables, or, when the classes' hulls together span no
  // more than the buffer, each class's next occurrence by a substring search.
  void walk();
  void seekEach();
  // Decides the steps of class c at start h, found at position h + key.at.
  void event(segClass& c, int64_t h);
  // Whether step s may start at h: a reached start of the step before lies within its gap.
  bool continues(const node& s, int64_t h, int64_t foundAt);
  // A start h of step s reached, found at position foundAt.
  void reached(uint32_t s, int64_t h, int64_t foundAt);
  // Drops the starts of step s that no later step can reach from foundAt on.
  void dropPassed(node& s, int64_t foundAt);
  // Ends a chain: found, when plain, or no longer needed.
  void finish(chain& ch);
  bool pending() const { return live_ > 0 && !state_.cutShort(); }
  // Reads the deadline once per 65,536 steps (positions walked, steps visited).
  bool timeUp();
  // Ranges of positions where the keys of the classes may occur, merged.
  std::vector<window> keySpans() const;

  // Classes found by key groups (key_groups.h, used in chain_walk.cpp).
  // Decides the classes of group g that the bytes around its key at q allow.
  void eventsAt(const keyGroups& groups, uint32_t g, int64_t q);

  scanState& state_;
  std::optional<uint32_t> best_;
  std::vector<chain> chains_;
  std::vector<node> nodes_;
  std::vector<segClass> classes_;
  std::map<std::pair<std::string_view, bool>, uint32_t> classIndex_;  // by program and case rule
  // Steps by (step before or kNone, gap least, gap most, class, where the step before may start).
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, int64_t, int64_t>, uint32_t> stepIndex_;
  std::vector<uint32_t> needed_;  // the steps of the class being decided that want its start
  size_t live_ = 0;             // chains not done
  uint64_t steps_ = 0;          // for the deadline
  uint64_t nextCheck_ = 0;
};

}  // namespace clamav
