// Regular expressions of the ECMAScript dialect (flags i, m and s), translated
// to RE2 syntax so that matching stays linear in the text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engine/regex_literals.h"

namespace re2 {
class RE2;
}

namespace engine {

// The one error of a pattern the translation cannot carry over.
const base::Error& errUntranslatableRegex();

// RE2 text of an ECMAScript pattern. Refuses a trailing backslash, \S inside a
// class and numbered back-references; everything else is left to the RE2 compile.
base::Result<std::string> translateJSRegex(std::string_view pattern, std::string_view flags);

// RE2 text of the same pattern for a Latin-1 program that finds, on text all
// of whose bytes are ASCII, the very matches of translateJSRegex's text in
// UTF-8 mode; nothing where the pattern does not allow it. Only the classes
// spelt beyond ASCII differ (\s, \S, "." and "^" with m): cut to their ASCII
// members and the bytes that stand for those characters in a narrowText.
// Why the matches are the same: on ASCII text every byte is one character,
// its code point; RE2's assertions and Perl and POSIX classes are ASCII-defined
// in both modes; so only a class or literal that accepts other ASCII
// characters could differ. The members cut fold to no ASCII letter. The
// pattern must keep to ASCII, or it is refused: no byte from 0x80 up, no \p,
// \P or \C, no \x or \u escape but plainly below 0x80 (so no \x{...}), since
// with the i flag U+017F and U+212A match s and k in UTF-8 mode only. ASCII
// letters fold to those two as well, which an ASCII text never holds. Such a
// pattern tells characters beyond ASCII apart only by the classes above, so
// on a narrowText it finds the characters its UTF-8 program finds, but for
// empty matches, which in UTF-8 can fall inside a character.
std::optional<std::string> translateJSRegexForASCII(std::string_view pattern, std::string_view flags);

// The text every search runs on: the Kelvin sign and the long s, which RE2's
// case folding would take for k and s, become U+FFFD, and so does every
// ill-formed UTF-8 subpart, which ECMAScript would have decoded to U+FFFD.
std::string foldSafe(std::string_view text);
// foldSafe of a text known to be well-formed UTF-8 (as decodeText's is): only
// the two letters can change, and the text is not checked again.
std::string foldValidUTF8(std::string_view text);

// How far a match can reach around one of its required literals.
struct literalReach {
  regexExtent before;
  regexExtent after;
};

// An RE2 expression compiled at most once: at once, or on its first use;
// with it, optionally, a Latin-1 program of the same pattern for ASCII texts,
// compiled on its own first use. Any thread may ask for either; the first
// compiles it and the others wait.
class compiledRE2 {
 public:
  // A pattern that failed to compile when compiled on first use.
  using failureFn = void (*)(std::string_view re2Text, const std::string& why);

  explicit compiledRE2(std::shared_ptr<const re2::RE2> re);
  // Compiles re2Text (in UTF-8 mode) on the first get(); onFailure must not
  // return. asciiText, when given, is translateJSRegexForASCII's text of the
  // same pattern.
  compiledRE2(std::string re2Text, std::optional<std::string> asciiText, failureFn onFailure);

  const re2::RE2& get() const;
  // A program that finds get()'s matches on a text all of whose bytes are
  // ASCII: the Latin-1 one where there is one and it compiles, else get().
  const re2::RE2& getForASCII() const;

 private:
  std::string text_;
  std::optional<std::string> asciiText_;
  failureFn onFailure_ = nullptr;
  mutable std::once_flag once_;
  mutable std::shared_ptr<const re2::RE2> re_;
  mutable std::once_flag asciiOnce_;
  mutable std::shared_ptr<const re2::RE2> asciiRe_;  // null: none, get() serves
};

// A compiled pattern and the positions, in its literal table, of the literals
// one of which every match contains. No literals: the pattern always runs.
// With reaches (one per literal), a match that holds lits()[k] at some place
// lies within reaches()[k] of it. With a condition (its literals entered in
// the same table), every text holding a match meets it too.
class jsRe {
 public:
  jsRe(std::shared_ptr<const compiledRE2> re, std::vector<int32_t> lits, std::vector<literalReach> reaches = {},
       std::shared_ptr<const literalCondition> condition = nullptr);

  // The compiled expression, for callers that replace or capture.
  const re2::RE2& re() const { return re_->get(); }
  // The expression to search a text with: for a text all of whose bytes are
  // ASCII, one that finds the same matches and is cheaper to build and run.
  const re2::RE2& re(bool asciiText) const { return asciiText ? re_->getForASCII() : re_->get(); }
  const std::vector<int32_t>& lits() const { return lits_; }
  // Empty, or one per literal.
  const std::vector<literalReach>& reaches() const { return reaches_; }
  // Null, or a condition whose literals all have their positions.
  const literalCondition* condition() const { return condition_.get(); }
  // One short text, searched after foldSafe, without prefilter.
  bool test(std::string_view text) const;
  // The same for a text already passed through foldSafe, as when many
  // expressions test one text: asciiText tells whether its bytes are all ASCII.
  bool testFolded(std::string_view folded, bool asciiText) const;
  // The same expression gated by the given literals.
  jsRe withLiterals(std::vector<int32_t> lits, std::vector<literalReach> reaches = {}) const {
    return jsRe(re_, std::move(lits), std::move(reaches));
  }

 private:
  std::shared_ptr<const compiledRE2> re_;
  std::vector<int32_t> lits_;
  std::vector<literalReach> reaches_;
  std::shared_ptr<const literalCondition> condition_;
};

// Compiles RE2 text (usually translateJSRegex's output) with Perl-like syntax,
// without literals; the error carries the compiler's message.
base::Result<jsRe> compileRE2(std::string_view re2Text);

}  // namespace engine
