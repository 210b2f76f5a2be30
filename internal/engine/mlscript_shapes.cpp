#include "internal/engine/mlscript_shapes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace engine {
namespace {

constexpr size_t kNone = std::string_view::npos;

bool isQuote(char c) { return c == '"' || c == '\''; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNamePart(char c) { return isLetter(c) || (c >= '0' && c <= '9') || c == '.'; }
// The regex class \s: tab, line feed, form feed, carriage return and space.
bool isSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

size_t skipSpaces(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) ++i;
  return i;
}

// The end of the quoted string that opens at open, or kNone. A backslash
// takes the next character whole, except a line feed; the continuation bytes
// of a UTF-8 character are ordinary bytes here, as they are to [^"\\\n].
size_t quotedEnd(std::string_view text, size_t open) {
  const char quote = text[open];
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return i + 1;
    if (c == '\n') return kNone;
    if (c == '\\') {
      if (i + 1 >= text.size() || text[i + 1] == '\n') return kNone;
      ++i;
    }
  }
  return kNone;
}

constexpr std::array<char, 2> kOperators = {'+', '&'};

// Where c occurs first at or after from, or the text's size.
size_t find(std::string_view text, char c, size_t from) {
  const void* at = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
  return at == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// The next + or & at or after from, or the text's size. next holds the next
// occurrence of each operator found so far (the text's size for none left),
// so that every byte is searched once for each.
size_t nextOperator(std::string_view text, size_t from, std::array<size_t, 2>& next) {
  for (size_t k = 0; k < kOperators.size(); ++k)
    if (next[k] < from) next[k] = find(text, kOperators[k], from);
  return std::min(next[0], next[1]);
}

// Whether a concatenation joins at the operator at op, not starting before
// from: a quote, or a name character or closing bracket before a quote, then
// the operator between spaces. Sets end past it.
bool concatAt(std::string_view text, size_t op, size_t from, size_t& end) {
  size_t first = op;
  while (first > from && isSpace(text[first - 1])) --first;
  if (first == from) return false;
  const char c = text[--first];
  const bool quoted = isQuote(c);
  if (!quoted && !isLetter(c) && c != ')' && c != ']') return false;
  const size_t last = skipSpaces(text, op + 1);
  if (last >= text.size()) return false;
  if (!isQuote(text[last]) && !(quoted && isLetter(text[last]))) return false;
  end = last + 1;
  return true;
}

// Whether a name with a letter in it ends before the bracket at open, spaces
// between. The walk stops at the first letter from the end.
bool callBefore(std::string_view text, size_t open) {
  size_t i = open;
  while (i > 0 && isSpace(text[i - 1])) --i;
  for (; i > 0 && isNamePart(text[i - 1]); --i)
    if (isLetter(text[i - 1])) return true;
  return false;
}

}  // namespace

size_t eachQuoted(std::string_view text, char quote, size_t cap, const std::function<void(size_t)>& visit) {
  size_t count = 0;
  for (size_t pos = 0; count < cap;) {
    const size_t open = text.find(quote, pos);
    if (open == kNone) break;
    const size_t end = quotedEnd(text, open);
    if (end == kNone) {
      pos = open + 1;
      continue;
    }
    ++count;
    visit(end - open);
    pos = end;
  }
  return count;
}

// Each match holds one operator, and the part before it is the one
// non-space character before the operator's spaces, so the successive
// leftmost matches are found operator by operator.
size_t countConcats(std::string_view text, size_t cap) {
  size_t count = 0;
  std::array<size_t, 2> next = {find(text, kOperators[0], 0), find(text, kOperators[1], 0)};
  for (size_t from = 0, op = 0; count < cap;) {
    op = nextOperator(text, op, next);
    if (op == text.size()) break;
    size_t end = 0;
    if (concatAt(text, op, from, end)) {
      ++count;
      from = op = end;
    } else {
      ++op;
    }
  }
  return count;
}

// Each match ends at a bracket after the spaces that follow a run of name
// characters, and a run with a letter in it matches from its first letter on
// (a digit or dot cannot start one). So the calls are found bracket by
// bracket, looking back from each; no walk back crosses the bracket before,
// so each byte is walked at most once.
size_t countCalls(std::string_view text, size_t cap) {
  size_t count = 0;
  for (size_t open = find(text, '(', 0); open < text.size() && count < cap; open = find(text, '(', open + 1))
    count += callBefore(text, open);
  return count;
}

}  // namespace engine
