// Required literals of a regular expression in RE2 syntax: a list of texts one
// of which occurs (ASCII letters compared without regard to case) in every
// match, so that a text holding none of them cannot match.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

inline constexpr size_t kUnbounded = SIZE_MAX;

// The most a part of a pattern can match: characters and line feeds among
// them, either of them kUnbounded. With spaces, the part may hold any number
// of free characters besides (white space of ASCII and every character beyond
// ASCII, those of runs such as \s+), and lines is kUnbounded. words counts
// runs of any length that hold no ASCII white space (such as \S* or
// [A-Za-z0-9]{20,}): each lies within one stretch of text between such bytes.
struct regexExtent {
  size_t chars = 0;
  size_t lines = 0;
  bool spaces = false;
  size_t words = 0;
  friend bool operator==(const regexExtent&, const regexExtent&) = default;
};

// A required literal and how far a match that holds it through this literal
// of the pattern can reach before its first byte and after its last one.
struct requiredLiteral {
  std::string text;
  regexExtent before;
  regexExtent after;
};

// The bytes that may stand just before (or after) a literal's occurrence in a
// match of the pattern, as what the pattern puts there allows: a run of white
// space (ASCII white space or bytes beyond ASCII), a word boundary, a class,
// an optional part and what follows it. The default rules nothing out. With
// overSpace, the pattern puts a run of white space there (maybe empty), and
// the byte meant is the first past the bytes a run of white space may hold
// (ASCII white space and bytes beyond ASCII), none of which ruledOut allows;
// with spaceFirst too, the run holds at least one such byte.
struct literalEdge {
  std::bitset<256> ruledOut;  // bytes that never stand there
  bool needsByte = false;     // the text's edge cannot stand there
  bool overSpace = false;
  bool spaceFirst = false;
  bool any() const { return ruledOut.none() && !needsByte; }
  // Whether the byte beside an occurrence (null at the text's edge) fits.
  bool fits(const char* beside) const {
    return beside != nullptr ? !ruledOut.test(static_cast<unsigned char>(*beside)) : !needsByte;
  }
};

// A condition on the literals a text holds that every text holding a match of
// the pattern meets: a literal that occurs at least once with its edges, all
// of the kids, or any of them. It requires every literal of a sequence, not
// only the rarest.
struct literalCondition {
  enum kindT : uint8_t { literal, all, any } kind = literal;
  std::string text;  // literal: ASCII, at least 2 bytes, A-Z lowered
  literalEdge before;  // literal
  literalEdge after;   // literal
  int32_t pos = -1;  // literal: its place in a literal table, once entered
  std::vector<literalCondition> kids;
};

// Each literal is at least 2 bytes of ASCII with A-Z lowered. Empty when the
// pattern has no such list (it must always run). re2Text must be a pattern
// that RE2 compiles.
std::optional<std::vector<std::string>> requiredLiterals(std::string_view re2Text);
// The same list with each literal's reach. A class counts as a line feed
// unless it plainly is none.
std::optional<std::vector<requiredLiteral>> requiredLiteralsWithReach(std::string_view re2Text);
// The required literals with their reach and the condition of the pattern's
// literals, from one reading of the pattern; nothing when it has no list of
// required literals. The condition is nothing when there is none; its
// literals shorter than 4 bytes are left out unless they are among the
// required ones.
struct literalRequirements {
  std::vector<requiredLiteral> literals;
  std::optional<literalCondition> condition;
};
std::optional<literalRequirements> requiredLiteralsAndCondition(std::string_view re2Text);
// Its condition alone.
std::optional<literalCondition> requiredCondition(std::string_view re2Text);

}  // namespace engine
