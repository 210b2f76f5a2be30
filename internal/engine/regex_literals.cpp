#include "internal/engine/regex_literals.h"

#include <algorithm>
#include <cctype>

#include "internal/base/unicode.h"

namespace engine {
namespace {

// A pattern nested deeper than this is left without literals.
constexpr int kMaxDepth = 200;

struct unparsable {};

// The part of the syntax tree that literal extraction needs: everything that
// is neither a literal, a sequence, a choice nor a repetition is "other".
struct node {
  enum kindT { literal, run, concat, alternate, repeat, other } kind = other;
  char32_t ch = 0;       // literal: one character
  std::u32string text;   // run: characters matched in sequence
  bool atLeastOnce = false;  // repeat: minimum of 1 or more
  std::vector<node> kids;
};

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  node parse() {
    node n = alternation(0);
    if (pos_ != s_.size()) throw unparsable{};
    return n;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }
  char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool startsWith(std::string_view t) const { return s_.substr(pos_).starts_with(t); }

  node alternation(int depth) {
    if (depth > kMaxDepth) throw unparsable{};
    node alt{.kind = node::alternate};
    alt.kids.push_back(concatenation(depth));
    while (!atEnd() && peek() == '|') {
      ++pos_;
      alt.kids.push_back(concatenation(depth));
    }
    return alt.kids.size() == 1 ? std::move(alt.kids[0]) : alt;
  }

  node concatenation(int depth) {
    node cat{.kind = node::concat};
    std::u32string pending;
    auto flush = [&] {
      if (!pending.empty()) cat.kids.push_back(node{.kind = node::run, .text = std::move(pending)});
      pending.clear();
    };
    while (!atEnd() && peek() != '|' && peek() != ')') {
      node a = atom(depth);
      bool quantified = false;
      while (auto min = quantifier()) {
        quantified = true;
        node r{.kind = node::repeat, .atLeastOnce = *min >= 1};
        r.kids.push_back(std::move(a));
        a = std::move(r);
      }
      if (!quantified && a.kind == node::literal) {
        pending.push_back(a.ch);
      } else {
        flush();
        cat.kids.push_back(std::move(a));
      }
    }
    flush();
    return cat;
  }

  // The minimum count of a quantifier at the current position, consumed with
  // its lazy mark; nothing when there is none ("{" that is no count is a literal).
  std::optional<int> quantifier() {
    if (atEnd()) return std::nullopt;
    std::optional<int> min;
    char c = peek();
    if (c == '*' || c == '?') {
      ++pos_, min = 0;
    } else if (c == '+') {
      ++pos_, min = 1;
    } else if (c == '{') {
      size_t p = pos_ + 1, digits = 0;
      int value = 0;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') value = std::min(value * 10 + (s_[p++] - '0'), 100000), ++digits;
      if (digits == 0) return std::nullopt;
      if (p < s_.size() && s_[p] == ',') {
        ++p;
        while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
      }
      if (p >= s_.size() || s_[p] != '}') return std::nullopt;
      pos_ = p + 1, min = value;
    } else {
      return std::nullopt;
    }
    if (!atEnd() && peek() == '?') ++pos_;
    return min;
  }

  node atom(int depth) {
    char c = peek();
    switch (c) {
      case '(': return group(depth);
      case '[': skipClass(); return node{};
      case '.': case '^': case '$': ++pos_; return node{};
      case '\\': return escape();
      default: break;
    }
    base::DecodedRune r = base::DecodeRune(s_, pos_);
    pos_ += r.size;
    return node{.kind = node::literal, .ch = r.rune};
  }

  node group(int depth) {
    ++pos_;  // "("
    if (peek() == '?') {
      ++pos_;
      if (startsWith("P<")) {
        size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) throw unparsable{};
        pos_ = close + 1;
      } else {
        // Flags: "(?i)" sets them and matches nothing; "(?i:...)" groups.
        while (!atEnd() && peek() != ':' && peek() != ')') ++pos_;
        if (atEnd()) throw unparsable{};
        if (peek() == ')') {
          ++pos_;
          return node{};
        }
        ++pos_;
      }
    }
    node inner = alternation(depth + 1);
    if (atEnd() || peek() != ')') throw unparsable{};
    ++pos_;
    return inner;
  }

  void skipClass() {
    ++pos_;  // "["
    if (peek() == '^') ++pos_;
    if (peek() == ']') ++pos_;  // a leading "]" is a member
    while (!atEnd()) {
      if (startsWith("[:")) {
        size_t close = s_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          pos_ = close + 2;
          continue;
        }
      }
      char c = peek();
      if (c == ']') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        escape();
      } else {
        ++pos_;
      }
    }
    throw unparsable{};
  }

  // Skips "{...}" when it comes next.
  void skipBraces() {
    if (peek() != '{') return;
    size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) throw unparsable{};
    pos_ = close + 1;
  }

  static bool isOctal(char c) { return c >= '0' && c <= '7'; }
  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  node literalOf(char32_t c) { return node{.kind = node::literal, .ch = c}; }

  node escape() {
    ++pos_;  // "\"
    if (atEnd()) throw unparsable{};
    char e = s_[pos_++];
    switch (e) {
      case 'p': case 'P':
        if (peek() == '{') {
          skipBraces();
        } else {
          ++pos_;
        }
        return node{};
      case 'Q': {
        // Quoted text: a run of literals up to "\E".
        size_t end = s_.find("\\E", pos_);
        std::string_view quoted = s_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ = end == std::string_view::npos ? s_.size() : end + 2;
        node n{.kind = node::run};
        for (size_t i = 0; i < quoted.size();) {
          base::DecodedRune r = base::DecodeRune(quoted, i);
          n.text.push_back(r.rune);
          i += r.size;
        }
        // A quantifier after "\Q...\E" binds to its last character only.
        if (n.text.size() == 1) return literalOf(n.text[0]);
        return n.text.empty() ? node{} : n;
      }
      case 'x': {
        char32_t v = 0;
        if (peek() == '{') {
          size_t close = s_.find('}', pos_);
          if (close == std::string_view::npos) throw unparsable{};
          for (size_t i = pos_ + 1; i < close; ++i) {
            int h = hexValue(s_[i]);
            if (h < 0 || v > 0x10FFFF) throw unparsable{};
            v = v * 16 + static_cast<char32_t>(h);
          }
          pos_ = close + 1;
        } else {
          for (int k = 0; k < 2; ++k) {
            int h = hexValue(peek());
            if (h < 0) throw unparsable{};
            v = v * 16 + static_cast<char32_t>(h);
            ++pos_;
          }
        }
        return literalOf(v);
      }
      case 'a': return literalOf(0x07);
      case 'f': return literalOf(0x0C);
      case 't': return literalOf(0x09);
      case 'n': return literalOf(0x0A);
      case 'r': return literalOf(0x0D);
      case 'v': return literalOf(0x0B);
      default: break;
    }
    if (isOctal(e)) {
      char32_t v = static_cast<char32_t>(e - '0');
      for (int k = 0; k < 2 && isOctal(peek()); ++k) v = v * 8 + static_cast<char32_t>(peek() - '0'), ++pos_;
      return literalOf(v);
    }
    auto byte = static_cast<unsigned char>(e);
    bool wordChar = (byte < 0x80 && std::isalnum(byte)) || e == '_';
    if (byte < 0x80 && !wordChar) return literalOf(byte);  // escaped punctuation
    // Character classes (\d \w \s ...), assertions (\b \A \z ...) and anything else.
    return node{};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

using literalList = std::optional<std::vector<std::string>>;

literalList fromRun(const std::u32string& text) {
  if (text.size() < 2) return std::nullopt;
  std::string lit;
  for (char32_t c : text) {
    if (c > 0x7F) return std::nullopt;
    lit.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  }
  return std::vector<std::string>{lit};
}

size_t shortest(const std::vector<std::string>& list) {
  size_t n = SIZE_MAX;
  for (const auto& s : list) n = std::min(n, s.size());
  return n;
}

literalList extract(const node& n) {
  switch (n.kind) {
    case node::literal: return fromRun(std::u32string(1, n.ch));
    case node::run: return fromRun(n.text);
    case node::repeat: return n.atLeastOnce ? extract(n.kids[0]) : std::nullopt;
    case node::concat: {
      literalList best;
      for (const node& kid : n.kids) {
        literalList l = extract(kid);
        if (l && (!best || shortest(*l) > shortest(*best))) best = std::move(l);
      }
      return best;
    }
    case node::alternate: {
      std::vector<std::string> all;
      for (const node& kid : n.kids) {
        literalList l = extract(kid);
        if (!l) return std::nullopt;
        all.insert(all.end(), l->begin(), l->end());
      }
      return all;
    }
    case node::other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> requiredLiterals(std::string_view re2Text) {
  try {
    return extract(parser(re2Text).parse());
  } catch (const unparsable&) {
    return std::nullopt;
  }
}

}  // namespace engine
