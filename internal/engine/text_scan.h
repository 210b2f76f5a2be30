// One large text prepared for many built-in patterns: folded once for
// matching, and passed once through the literal prefilter so that a pattern
// whose required literals are all absent is never run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/engine/jsregex.h"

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
  // Whether literal number pos of the table occurs in the input.
  bool present(int32_t pos) const;
  bool match(const jsRe& re) const;
  // Up to n successive non-overlapping matches, leftmost-first (n below 0: all).
  std::vector<matchSpan> findAll(const jsRe& re, int n) const;
  // False when the pattern has literals and none of them occurs: it cannot match.
  bool mayMatch(const jsRe& re) const;

 private:
  friend scan newScan(std::string_view, literalPrefilter&);

  std::string text_;
  std::vector<uint8_t> present_;
};

// A scan under the built-in patterns' literal table; the first call makes
// sure every built-in pattern is registered, then builds the automaton.
scan newScan(std::string_view text);
// A scan under another literal table (patterns registered with it).
scan newScan(std::string_view text, literalPrefilter& prefilter);

}  // namespace engine
