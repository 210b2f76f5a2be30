#include "internal/engine/mlscript_shapes.h"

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

// The end of the concatenation that starts at i, or kNone: a quote, or a name
// character or closing bracket before a quote, joined by + or &.
size_t concatEnd(std::string_view text, size_t i) {
  const char first = text[i];
  const bool quoted = isQuote(first);
  if (!quoted && !isLetter(first) && first != ')' && first != ']') return kNone;
  const size_t op = skipSpaces(text, i + 1);
  if (op >= text.size() || (text[op] != '+' && text[op] != '&')) return kNone;
  const size_t last = skipSpaces(text, op + 1);
  if (last >= text.size()) return kNone;
  const bool closes = isQuote(text[last]) || (quoted && isLetter(text[last]));
  return closes ? last + 1 : kNone;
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

size_t countConcats(std::string_view text, size_t cap) {
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < cap;) {
    const size_t end = concatEnd(text, i);
    if (end == kNone) {
      ++i;
      continue;
    }
    ++count;
    i = end;
  }
  return count;
}

size_t countCalls(std::string_view text, size_t cap) {
  size_t count = 0;
  for (size_t i = 0; i < text.size() && count < cap;) {
    if (!isLetter(text[i])) {
      ++i;
      continue;
    }
    // Every start inside one name shares the name's end, so one look decides them all.
    size_t end = i + 1;
    while (end < text.size() && isNamePart(text[end])) ++end;
    const size_t open = skipSpaces(text, end);
    if (open < text.size() && text[open] == '(') {
      ++count;
      i = open + 1;
    } else {
      i = end;
    }
  }
  return count;
}

}  // namespace engine
