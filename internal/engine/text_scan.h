// One large text prepared for many built-in patterns: folded once for
// matching, and passed once through the literal prefilter so that a pattern
// whose required literals are all absent is never run, and a pattern whose
// matches reach a bounded way around its literals runs only on the windows
// around their occurrences. Results are those of a search of the whole text.
// A scan is read-only once made: any number of threads may search it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/jsregex.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/narrow_text.h"
#include "internal/engine/text.h"

namespace engine {

class literalPrefilter;

// A match as byte offsets [start, end) into the scan's text.
struct matchSpan {
  size_t start;
  size_t end;
  friend bool operator==(const matchSpan&, const matchSpan&) = default;
};

class scan {
 public:
  // The searched text: foldSafe of the input.
  const std::string& text() const { return text_; }
  // The program of the pattern to search the part [from, to) of this text
  // with, the whole text its context: the one for ASCII text (jsRe::re) where
  // the part holds no byte from 0x80 up. RE2's assertions read the bytes
  // around a part as ASCII in either mode, so those bytes need not be ASCII.
  const re2::RE2& program(const jsRe& re, size_t from, size_t to) const { return re.re(ascii(from, to)); }
  const re2::RE2& program(const jsRe& re) const { return program(re, 0, text_.size()); }
  // Whether literal number pos of the table occurs in the input.
  bool present(int32_t pos) const;
  bool match(const jsRe& re) const;
  // Up to n successive non-overlapping matches, leftmost-first (n below 0: all).
  std::vector<matchSpan> findAll(const jsRe& re, int n) const;
  // False when the pattern has literals and none of them occurs, or the
  // text fails its condition: it cannot match.
  bool mayMatch(const jsRe& re) const;
  // Whether the text meets the condition (its literals entered in this scan's table).
  bool meets(const literalCondition& c) const;
  // The stretches of the text that hold every match of the pattern, in
  // order and apart; nothing when only the whole text is sure to.
  std::optional<std::vector<matchSpan>> windows(const jsRe& re) const;

 private:
  friend scan scanOfFolded(std::string folded, literalPrefilter& prefilter);

  // Whether the condition's literal occurs with its edges.
  bool presentWithEdges(const literalCondition& c) const;
  // Whether what stands before an occurrence starting at start (or after one
  // ending at end) fits the edge.
  bool fitsBefore(const literalEdge& e, size_t start) const;
  bool fitsAfter(const literalEdge& e, size_t end) const;
  std::optional<matchSpan> windowAround(size_t start, size_t end, const literalReach& reach, size_t& walked) const;
  // How many line feeds lie before at.
  size_t lineFeedsBefore(size_t at) const;
  // The offset just past the (lines + 1)-th line feed before at, or 0.
  size_t lineStartBefore(size_t at, size_t lines) const;
  // The offset of the (lines + 1)-th line feed at or after at, or the end.
  size_t lineEndAfter(size_t at, size_t lines) const;

  std::string text_;
  // What a search of the part [from, to) of the text runs on: the text and
  // the pattern's program for ASCII text where the part is ASCII; else the
  // narrowed text and that program where the pattern has one and every match
  // is at least one character long (it has literals); else the text and the
  // UTF-8 program. A match in the narrowed text stands for the same
  // characters of the text: the program tells characters beyond ASCII apart
  // by their kinds only, and no match starts inside a character.
  struct searchSpace {
    std::string_view text;
    const re2::RE2* program;
    const narrowText* narrowed;  // null: offsets are the text's
    size_t from, to;             // the part, as offsets into text
    matchSpan original(size_t start, size_t end) const {
      return narrowed ? matchSpan{narrowed->utf8Offset(start), narrowed->utf8Offset(end)} : matchSpan{start, end};
    }
  };
  searchSpace spaceFor(const jsRe& re, size_t from, size_t to) const;
  // The narrowed text, made on first need; null when it would be too large.
  const narrowText* narrowed() const;
  struct narrowing {
    std::once_flag made;
    std::optional<narrowText> text;
  };
  std::unique_ptr<narrowing> narrow_ = std::make_unique<narrowing>();

  // The first and the last byte from 0x80 up; both npos in an ASCII text.
  size_t firstHigh_ = std::string::npos;
  size_t lastHigh_ = std::string::npos;
  // Whether no byte of [from, to) is from 0x80 up: at once where the part
  // lies outside [firstHigh_, lastHigh_] or holds either, else read.
  bool ascii(size_t from, size_t to) const;
  std::vector<uint8_t> present_;
  literalPositions positions_;
  std::vector<uint32_t> lengths_;  // of each literal of the table
  // Where the text's line feeds are, in order: a window finds the lines
  // around a hit in the time of a search, whatever the length of the line.
  // Listed by the first window that a pattern bounds by lines, once for
  // all threads; most scans never need them.
  const std::vector<uint32_t>& lineFeeds() const;
  struct lineIndex {
    std::once_flag listed;
    std::vector<uint32_t> feeds;
  };
  std::unique_ptr<lineIndex> lines_ = std::make_unique<lineIndex>();
};

// A scan under the built-in patterns' literal table; the first call makes
// sure every built-in pattern is registered, then builds the automaton.
scan newScan(std::string_view text);
// A scan under another literal table (patterns registered with it).
scan newScan(std::string_view text, literalPrefilter& prefilter);
// newScan of a decoded text, whose well-formed UTF-8 is not checked again.
scan newScan(const decodedText& decoded);

}  // namespace engine
