#include "internal/engine/regex_accel.h"

#include <cctype>
#include <cstddef>
#include <optional>

namespace engine {
namespace {

// Longer groups are left whole: the copy would only grow the program.
constexpr size_t kMaxGroupText = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Past the leading flag group ("(?i)", "(?ims)"), or 0.
size_t flagsEnd(std::string_view t) {
  if (!t.starts_with("(?")) return 0;
  size_t i = 2;
  while (i < t.size() && (t[i] == 'i' || t[i] == 'm' || t[i] == 's' || t[i] == 'U')) ++i;
  return i > 2 && i < t.size() && t[i] == ')' ? i + 1 : 0;
}

// The offset of the ')' closing the group opened just before from, when the
// text between reads plainly (escapes, classes, nested groups) and captures
// nothing: a copy of a capture would renumber the captures after it, which
// callers read by number.
std::optional<size_t> groupClose(std::string_view t, size_t from) {
  int depth = 1;
  for (size_t i = from; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\\') {
      if (i + 1 >= t.size() || t[i + 1] == 'Q') return std::nullopt;
      ++i;
    } else if (c == '[') {
      ++i;
      if (i < t.size() && t[i] == '^') ++i;
      if (i < t.size() && t[i] == ']') ++i;
      for (; i < t.size() && t[i] != ']'; ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '[' && i + 1 < t.size() && t[i + 1] == ':') return std::nullopt;
      }
      if (i >= t.size()) return std::nullopt;
    } else if (c == '(') {
      if (t.substr(i + 1, 1) != "?" || t.substr(i + 2, 1) == "P") return std::nullopt;  // plain or named capture
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return i;
    }
  }
  return std::nullopt;
}

struct repeatCount {
  long least = 0, most = -1;  // most -1: no bound
  size_t end = 0;             // past the quantifier and its lazy mark
  bool lazy = false;
};

// A count as RE2 reads one: no leading zero, at most kMaxCount (past it the
// pattern is refused, and must stay refused).
constexpr long kMaxCount = 1000;

std::optional<long> number(std::string_view t, size_t& i) {
  const size_t start = i;
  long n = 0;
  while (i < t.size() && isDigit(t[i]) && i - start < 4) n = n * 10 + (t[i++] - '0');
  if (i == start || (i < t.size() && isDigit(t[i])) || (t[start] == '0' && i - start > 1) || n > kMaxCount)
    return std::nullopt;
  return n;
}

std::optional<repeatCount> quantifierAt(std::string_view t, size_t i) {
  repeatCount q;
  if (i < t.size() && t[i] == '+') {
    q.least = 1;
    ++i;
  } else if (i < t.size() && t[i] == '{') {
    ++i;
    auto least = number(t, i);
    if (!least) return std::nullopt;
    q.least = q.most = *least;
    if (i < t.size() && t[i] == ',') {
      ++i;
      q.most = -1;
      if (i < t.size() && t[i] != '}') {
        auto most = number(t, i);
        if (!most || *most < q.least) return std::nullopt;
        q.most = *most;
      }
    }
    if (i >= t.size() || t[i] != '}') return std::nullopt;
    ++i;
  } else {
    return std::nullopt;
  }
  if (i < t.size() && t[i] == '?') {
    q.lazy = true;
    ++i;
  }
  q.end = i;
  return q;
}

// The rest of the repetition once one copy stands before it.
std::string remainder(const repeatCount& q) {
  std::string out;
  if (q.most < 0) {
    out = q.least <= 1 ? "*" : "{" + std::to_string(q.least - 1) + ",}";
  } else if (q.most == 1) {
    return "";  // exactly once: the copy is all
  } else {
    out = "{" + std::to_string(q.least - 1) + (q.most == q.least ? "" : "," + std::to_string(q.most - 1)) + "}";
  }
  return q.lazy ? out + "?" : out;
}

}  // namespace

std::string withLeadingRepeatUnrolled(std::string_view t) {
  const size_t open = flagsEnd(t);
  if (t.substr(open, 3) != "(?:") return std::string(t);
  const size_t body = open + 3;
  const std::optional<size_t> close = groupClose(t, body);
  if (!close) return std::string(t);
  const std::string_view group = t.substr(body, *close - body);
  // A first character that is a literal: a letter or digit, or an escaped mark.
  const bool literalFirst =
      !group.empty() && (isAlnum(group[0]) || (group[0] == '\\' && group.size() > 1 && !isAlnum(group[1])));
  if (!literalFirst || group.size() > kMaxGroupText) return std::string(t);
  const std::optional<repeatCount> q = quantifierAt(t, *close + 1);
  if (!q || q->least < 1) return std::string(t);
  std::string out(t.substr(0, open));
  out += "(?:";
  out += group;
  out += ")";
  if (const std::string rest = remainder(*q); !rest.empty()) {
    out += "(?:";
    out += group;
    out += ")";
    out += rest;
  }
  out += t.substr(q->end);
  return out;
}

}  // namespace engine
