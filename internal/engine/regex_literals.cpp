#include "internal/engine/regex_literals.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "internal/base/unicode.h"

namespace engine {
namespace {

// A pattern nested deeper than this is left without literals.
constexpr int kMaxDepth = 200;

struct unparsable {};

size_t addSat(size_t a, size_t b) { return a > kUnbounded - b ? kUnbounded : a + b; }
size_t mulSat(size_t a, size_t n) {
  if (a == 0 || n == 0) return 0;
  return a > kUnbounded / n ? kUnbounded : a * n;
}

regexExtent operator+(regexExtent a, regexExtent b) {
  return {addSat(a.chars, b.chars), addSat(a.lines, b.lines), a.spaces || b.spaces, addSat(a.words, b.words)};
}
regexExtent times(regexExtent a, size_t n) {
  return {mulSat(a.chars, n), mulSat(a.lines, n), a.spaces && n > 0, mulSat(a.words, n)};
}
regexExtent widest(regexExtent a, regexExtent b) {
  return {std::max(a.chars, b.chars), std::max(a.lines, b.lines), a.spaces || b.spaces, std::max(a.words, b.words)};
}

// Any one character, a line feed or not.
regexExtent oneChar(bool newline) { return {1, newline ? size_t{1} : 0}; }
constexpr regexExtent kZeroWidth{0, 0};
constexpr regexExtent kAnyWidth{kUnbounded, kUnbounded};
// Any run of white space: no characters but free ones, and so any line feeds.
constexpr regexExtent kSpaceRun{0, kUnbounded, true};
// Any run of characters without ASCII white space (nor, then, a line feed).
constexpr regexExtent kWordRun{0, 0, false, 1};

// ASCII white space, which ends a stretch of text that a word run may cover.
bool asciiSpace(char32_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The two characters beyond ASCII that case folding matches with ASCII letters
// (the long s and the Kelvin sign): never free.
bool foldsToASCII(char32_t low, char32_t high) {
  return (low <= 0x17F && 0x17F <= high) || (low <= 0x212A && 0x212A <= high);
}

bool freeChar(char32_t c) { return (c >= 0x80 && !foldsToASCII(c, c)) || asciiSpace(c); }

// The ASCII white space bytes, as bits by code minus 8 (tab is bit 1, space bit 0).
unsigned spaceBitsIn(char32_t low, char32_t high) {
  unsigned bits = 0;
  for (char32_t c = '\t'; c <= '\r'; ++c)
    if (low <= c && c <= high) bits |= 1u << (c - 8);
  if (low <= ' ' && ' ' <= high) bits |= 1u;
  return bits;
}
constexpr unsigned kAllSpaceBits = 0x3F;

// The part of the syntax tree that literal extraction needs: everything that
// is neither a literal, a sequence, a choice nor a repetition is "other",
// with the most it can match.
struct node {
  enum kindT { literal, run, concat, alternate, repeat, other } kind = other;
  char32_t ch = 0;       // literal: one character
  std::u32string text;   // run: characters matched in sequence
  bool atLeastOnce = false;  // repeat: minimum of 1 or more
  size_t most = kUnbounded;  // repeat: maximum count
  regexExtent width = kAnyWidth;  // other
  bool spaceClass = false;        // other: one character, always a free one
  bool wordClass = false;         // other: one character, never ASCII white space
  bool boundary = false;          // other: \b, a word boundary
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
      while (auto count = quantifier()) {
        quantified = true;
        node r{.kind = node::repeat, .atLeastOnce = count->first >= 1, .most = count->second};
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

  // The minimum and maximum counts of a quantifier at the current position,
  // consumed with its lazy mark; nothing when there is none ("{" that is no
  // count is a literal).
  std::optional<std::pair<int, size_t>> quantifier() {
    if (atEnd()) return std::nullopt;
    std::optional<std::pair<int, size_t>> count;
    char c = peek();
    if (c == '*') {
      ++pos_, count = {0, kUnbounded};
    } else if (c == '?') {
      ++pos_, count = {0, 1};
    } else if (c == '+') {
      ++pos_, count = {1, kUnbounded};
    } else if (c == '{') {
      size_t p = pos_ + 1;
      auto number = [&](size_t& digits) {
        int value = 0;
        for (digits = 0; p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; ++digits)
          value = std::min(value * 10 + (s_[p++] - '0'), 100000);
        return value;
      };
      size_t digits = 0;
      const int min = number(digits);
      if (digits == 0) return std::nullopt;
      size_t max = static_cast<size_t>(min);
      if (p < s_.size() && s_[p] == ',') {
        ++p;
        const int upper = number(digits);
        max = digits == 0 ? kUnbounded : static_cast<size_t>(upper);
      }
      if (p >= s_.size() || s_[p] != '}') return std::nullopt;
      pos_ = p + 1, count = {min, max};
    } else {
      return std::nullopt;
    }
    if (!atEnd() && peek() == '?') ++pos_;
    return count;
  }

  node atom(int depth) {
    char c = peek();
    switch (c) {
      case '(': return group(depth);
      case '[': {
        const classShape shape = skipClass();
        return node{.width = oneChar(shape.newline), .spaceClass = shape.spaces, .wordClass = shape.word};
      }
      case '.': ++pos_; return node{.width = oneChar(true)};
      case '^': case '$': ++pos_; return node{.width = kZeroWidth};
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
          return node{.width = kZeroWidth};
        }
        ++pos_;
      }
    }
    node inner = alternation(depth + 1);
    if (atEnd() || peek() != ')') throw unparsable{};
    ++pos_;
    return inner;
  }

  struct classShape {
    bool newline;  // it may match a line feed (when unsure, it may)
    bool spaces;   // it matches free characters only
    bool word;     // it matches no ASCII white space
  };

  classShape skipClass() {
    ++pos_;  // "["
    const bool negated = peek() == '^';
    if (negated) ++pos_;
    bool newline = false, unsure = false, spaces = !negated;
    // ASCII white space that some member may match, and that members surely match.
    unsigned maybe = 0, sure = 0;
    bool first = true;  // a leading "]" is a member
    while (!atEnd()) {
      if (startsWith("[:")) {
        size_t close = s_.find(":]", pos_ + 2);
        if (close != std::string_view::npos) {
          const std::string_view name = s_.substr(pos_ + 2, close - pos_ - 2);
          newline |= name == "space" || name == "cntrl" || name == "ascii";
          unsure |= name.starts_with('^');
          spaces &= name == "space";
          if (name == "space") {
            sure |= kAllSpaceBits;
          } else if (!(name == "alpha" || name == "alnum" || name == "digit" || name == "lower" || name == "upper" ||
                       name == "xdigit" || name == "word" || name == "punct" || name == "graph")) {
            maybe |= kAllSpaceBits;
          }
          maybe |= sure;
          pos_ = close + 2;
          first = false;
          continue;
        }
      }
      if (peek() == ']' && !first) {
        ++pos_;
        return {unsure || newline != negated, spaces && !unsure, negated ? sure == kAllSpaceBits : maybe == 0};
      }
      first = false;
      const classMember low = member();
      if (peek() == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] != ']') {
        ++pos_;
        const classMember high = member();
        if (!low.ch || !high.ch) {
          unsure = true;
          maybe = kAllSpaceBits;
        } else {
          maybe |= spaceBitsIn(*low.ch, *high.ch);
          sure |= spaceBitsIn(*low.ch, *high.ch);
          newline |= *low.ch <= '\n' && '\n' <= *high.ch;
          spaces &= (*low.ch >= 0x80 && !foldsToASCII(*low.ch, *high.ch)) || ('\t' <= *low.ch && *high.ch <= '\r') ||
                    (*low.ch == ' ' && *high.ch == ' ');
        }
        continue;
      }
      newline |= low.newline;
      unsure |= low.unsure;
      maybe |= low.maybe;
      sure |= low.sure;
      spaces &= low.spaces;
    }
    throw unparsable{};
  }

  // One member of a class: a character, or a class escape.
  struct classMember {
    std::optional<char32_t> ch;
    bool newline = false;
    bool unsure = false;
    bool spaces = false;  // only free characters
    unsigned maybe = kAllSpaceBits;  // ASCII white space it may match
    unsigned sure = 0;               // ASCII white space it surely matches
  };

  classMember member() {
    if (peek() != '\\') {
      base::DecodedRune r = base::DecodeRune(s_, pos_);
      pos_ += r.size;
      return {r.rune, r.rune == '\n', false, freeChar(r.rune), spaceBitsIn(r.rune, r.rune), spaceBitsIn(r.rune, r.rune)};
    }
    const char e = peek(1);
    switch (e) {
      case 'd': case 'w': pos_ += 2; return {std::nullopt, false, false, false, 0, 0};
      // RE2's \s leaves out the vertical tab, which \S therefore holds.
      case 'S': pos_ += 2; return {std::nullopt, false, false, false, 1u << 3, 1u << 3};
      case 's': pos_ += 2; return {std::nullopt, true, false, true, kAllSpaceBits & ~(1u << 3), kAllSpaceBits & ~(1u << 3)};
      case 'D': case 'W': pos_ += 2; return {std::nullopt, true};
      default: break;
    }
    const node n = escape();
    if (n.kind != node::literal) return {std::nullopt, true, true};
    return {n.ch, n.ch == '\n', false, freeChar(n.ch), spaceBitsIn(n.ch, n.ch), spaceBitsIn(n.ch, n.ch)};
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
        return node{.width = oneChar(true)};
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
        return n.text.empty() ? node{.width = kZeroWidth} : n;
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
    switch (e) {
      case 'b': return node{.width = kZeroWidth, .boundary = true};
      case 'B': case 'A': case 'z': return node{.width = kZeroWidth};
      case 'd': case 'w': return node{.width = oneChar(false), .wordClass = true};
      case 'S': return node{.width = oneChar(false)};
      case 's': return node{.width = oneChar(true), .spaceClass = true};
      case 'D': case 'W': case 'C': return node{.width = oneChar(true)};
      default: return node{};  // anything else: no bound known
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

using literalList = std::optional<std::vector<requiredLiteral>>;

// The most a run of plain characters matches: its characters, line feeds among them.
regexExtent runExtent(std::u32string_view text) {
  return {text.size(), static_cast<size_t>(std::count(text.begin(), text.end(), U'\n'))};
}

// The run's longest stretch of ASCII (the first of equal ones), when it has
// at least 2 characters, reaching over the rest of the run: a character beyond
// ASCII, which case folding may match in other forms, is never part of a literal.
literalList fromRun(std::u32string_view text) {
  size_t start = 0, size = 0;
  for (size_t k = 0; k < text.size();) {
    size_t end = k;
    while (end < text.size() && text[end] <= 0x7F) ++end;
    if (end - k > size) start = k, size = end - k;
    k = end + 1;
  }
  if (size < 2) return std::nullopt;
  std::string lit;
  for (char32_t c : text.substr(start, size))
    lit.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c));
  return std::vector<requiredLiteral>{{lit, runExtent(text.substr(0, start)), runExtent(text.substr(start + size))}};
}

size_t shortest(const std::vector<requiredLiteral>& list) {
  size_t n = SIZE_MAX;
  for (const auto& l : list) n = std::min(n, l.text.size());
  return n;
}

// Of two lists, the one whose texts a match must hold and that are likelier
// to be rare: the longer shortest literal, and at equal length the one whose
// literals all hold more bytes other than letters (words such as "nc" hide
// inside common ones, "-e" less often).
bool rarer(const std::vector<requiredLiteral>& a, const std::vector<requiredLiteral>& b) {
  if (shortest(a) != shortest(b)) return shortest(a) > shortest(b);
  auto marks = [](const std::vector<requiredLiteral>& list) {
    size_t fewest = SIZE_MAX;
    for (const auto& l : list)
      fewest = std::min<size_t>(fewest, std::count_if(l.text.begin(), l.text.end(), [](char c) { return c < 'a' || c > 'z'; }));
    return fewest;
  };
  return marks(a) > marks(b);
}

// The most a node can match.
regexExtent widthOf(const node& n) {
  switch (n.kind) {
    case node::literal: return oneChar(n.ch == U'\n');
    case node::run: return runExtent(n.text);
    case node::concat: {
      regexExtent sum = kZeroWidth;
      for (const node& kid : n.kids) sum = sum + widthOf(kid);
      return sum;
    }
    case node::alternate: {
      regexExtent most = kZeroWidth;
      for (const node& kid : n.kids) most = widest(most, widthOf(kid));
      return most;
    }
    case node::repeat: {
      const node& kid = n.kids[0];
      const bool space = (kid.kind == node::other && kid.spaceClass) || (kid.kind == node::literal && freeChar(kid.ch));
      if (n.most == kUnbounded && space) return kSpaceRun;
      const bool word = (kid.kind == node::other && kid.wordClass) || (kid.kind == node::literal && !asciiSpace(kid.ch));
      if (n.most == kUnbounded && word) return kWordRun;
      return times(widthOf(kid), n.most);
    }
    case node::other: return n.width;
  }
  return kAnyWidth;
}

// Widens each literal's reach by what may come before and after it.
void widen(std::vector<requiredLiteral>& list, regexExtent before, regexExtent after) {
  for (requiredLiteral& l : list) l.before = l.before + before, l.after = l.after + after;
}

// The characters every match of a node starts with: a run's own, or what all
// choices of an alternation share.
std::u32string leadingRun(const node& n) {
  switch (n.kind) {
    case node::literal: return std::u32string(1, n.ch);
    case node::run: return n.text;
    case node::concat: return n.kids.empty() ? std::u32string() : leadingRun(n.kids[0]);
    case node::alternate: {
      std::u32string common = leadingRun(n.kids[0]);
      for (size_t k = 1; k < n.kids.size() && !common.empty(); ++k) {
        const std::u32string next = leadingRun(n.kids[k]);
        size_t same = 0;
        while (same < common.size() && same < next.size() && common[same] == next[same]) ++same;
        common.resize(same);
      }
      return common;
    }
    default: return {};
  }
}

literalList extract(const node& n);

// A run followed by an alternation whose choices all start alike, as in
// "-(?:e|enc)": the run and that common start form one literal, whose reach
// after takes in the whole alternation.
literalList runWithNextStart(const node& cat, size_t k) {
  if (cat.kids[k].kind != node::run || k + 1 >= cat.kids.size() || cat.kids[k + 1].kind != node::alternate)
    return std::nullopt;
  const std::u32string next = leadingRun(cat.kids[k + 1]);
  if (next.empty()) return std::nullopt;
  literalList l = fromRun(cat.kids[k].text + next);
  if (l) widen(*l, kZeroWidth, widthOf(cat.kids[k + 1]));
  return l;
}

// The text a node matches when it is plain characters in sequence.
std::optional<std::u32string> plainText(const node& n) {
  if (n.kind == node::literal) return std::u32string(1, n.ch);
  if (n.kind == node::run) return n.text;
  if (n.kind != node::concat) return std::nullopt;
  std::u32string text;
  for (const node& kid : n.kids) {
    std::optional<std::u32string> part = plainText(kid);
    if (!part) return std::nullopt;
    text += *part;
  }
  return text;
}

// A run followed by a choice of plain texts, as in "\$_(?:POST|GET)": the run
// joined to each choice makes one literal, and the choice lies inside it.
literalList runWithNextChoices(const node& cat, size_t k) {
  if (cat.kids[k].kind != node::run || k + 1 >= cat.kids.size() || cat.kids[k + 1].kind != node::alternate)
    return std::nullopt;
  std::vector<requiredLiteral> all;
  for (const node& choice : cat.kids[k + 1].kids) {
    std::optional<std::u32string> text = plainText(choice);
    if (!text) return std::nullopt;
    literalList l = fromRun(cat.kids[k].text + *text);
    if (!l) return std::nullopt;
    all.insert(all.end(), l->begin(), l->end());
  }
  return all;
}

literalList extract(const node& n) {
  switch (n.kind) {
    case node::literal: return fromRun(std::u32string(1, n.ch));
    case node::run: return fromRun(n.text);
    case node::repeat: {
      if (!n.atLeastOnce) return std::nullopt;
      literalList l = extract(n.kids[0]);
      // The other repetitions may stand on either side of the one holding the literal.
      const regexExtent others = n.most == kUnbounded ? kAnyWidth : times(widthOf(n.kids[0]), n.most > 0 ? n.most - 1 : 0);
      if (l) widen(*l, others, others);
      return l;
    }
    case node::concat: {
      literalList best;
      size_t bestKid = 0;
      size_t bestLast = 0;  // the last kid the literal's own reach covers
      for (size_t k = 0; k < n.kids.size(); ++k) {
        literalList l = extract(n.kids[k]);
        if (l && (!best || rarer(*l, *best))) best = std::move(l), bestKid = k, bestLast = k;
        l = runWithNextStart(n, k);
        if (l && (!best || rarer(*l, *best))) best = std::move(l), bestKid = k, bestLast = k + 1;
        l = runWithNextChoices(n, k);
        if (l && (!best || rarer(*l, *best))) best = std::move(l), bestKid = k, bestLast = k + 1;
      }
      if (best) {
        regexExtent before = kZeroWidth, after = kZeroWidth;
        for (size_t k = 0; k < n.kids.size(); ++k)
          if (k < bestKid) {
            before = before + widthOf(n.kids[k]);
          } else if (k > bestLast) {
            after = after + widthOf(n.kids[k]);
          }
        widen(*best, before, after);
      }
      return best;
    }
    case node::alternate: {
      std::vector<requiredLiteral> all;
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

using condition = std::optional<literalCondition>;

using byteSet = std::bitset<256>;

bool asciiWordByte(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

byteSet bytesWhere(bool (*pred)(char32_t)) {
  byteSet out;
  for (char32_t b = 0; b < 256; ++b) out.set(b, pred(b));
  return out;
}

// Bytes beyond ASCII: every byte of a character beyond ASCII is one.
const byteSet kHighBytes = bytesWhere([](char32_t b) { return b >= 0x80; });
const byteSet kFreeBytes = kHighBytes | bytesWhere([](char32_t b) { return asciiSpace(b); });
const byteSet kWordBytes = bytesWhere(asciiWordByte);

// The bytes a character may show at its edge in a match: an ASCII one in
// either case; one beyond ASCII, any byte beyond ASCII, and for the two that
// case folding matches with ASCII letters, those letters too.
byteSet edgeBytesOf(char32_t c) {
  byteSet out;
  if (c < 0x80) {
    out.set(c);
    if (c >= 'a' && c <= 'z') out.set(c - 32);
    if (c >= 'A' && c <= 'Z') out.set(c + 32);
    return out;
  }
  out = kHighBytes;
  if (foldsToASCII(c, c)) {
    const char32_t letter = c == 0x17F ? 's' : 'k';
    out.set(letter), out.set(letter - 32);
  }
  return out;
}

// What may stand beside a place of a match: some bytes, or the text's edge.
struct allowed {
  byteSet bytes;
  bool textEdge = false;
  bool overSpace = false;   // past a run of white space, as literalEdge's
  bool spaceFirst = false;  // as literalEdge's
};
const allowed kAnything{byteSet().set(), true};

// What may stand beside a literal, by whether its own character there is an
// ASCII word character: they differ only past a word boundary (RE2's \b sees
// ASCII word characters only).
struct beside {
  allowed ifWord = kAnything;
  allowed ifOther = kAnything;
};

struct sides {
  beside before;
  beside after;
};

// The bytes a node's match may start (or, with !forward, end) with, and
// whether it may be empty.
struct edgeOfNode {
  byteSet bytes;
  bool empty = false;
};

bool zeroWidth(const node& n) { return n.kind == node::other && n.width == kZeroWidth; }

edgeOfNode edgeOf(const node& n, bool forward) {
  switch (n.kind) {
    case node::literal: return {edgeBytesOf(n.ch), false};
    case node::run: return {edgeBytesOf(forward ? n.text.front() : n.text.back()), false};
    case node::concat: {
      edgeOfNode out{{}, true};
      for (size_t k = 0; k < n.kids.size() && out.empty; ++k) {
        const edgeOfNode e = edgeOf(n.kids[forward ? k : n.kids.size() - 1 - k], forward);
        out.bytes |= e.bytes;
        out.empty = e.empty;
      }
      return out;
    }
    case node::alternate: {
      edgeOfNode out;
      for (const node& kid : n.kids) {
        const edgeOfNode e = edgeOf(kid, forward);
        out.bytes |= e.bytes;
        out.empty |= e.empty;
      }
      return out;
    }
    case node::repeat: {
      edgeOfNode e = edgeOf(n.kids[0], forward);
      e.empty |= !n.atLeastOnce;
      return e;
    }
    case node::other:
      if (zeroWidth(n)) return {{}, true};  // an assertion only narrows what stands beside
      if (n.spaceClass) return {kFreeBytes, false};
      return {byteSet().set(), n.width.chars != 1};
  }
  return {byteSet().set(), true};
}

// What stands beside the kid k of a sequence on one side, past the kids
// there, given what stands beside the whole sequence on that side.
beside besideKid(const node& cat, size_t k, bool forward, const beside& outside) {
  const size_t count = cat.kids.size();
  auto kidAt = [&](size_t step) -> const node* {  // the step-th kid from k on that side
    if (forward) return k + step < count ? &cat.kids[k + step] : nullptr;
    return step <= k ? &cat.kids[k - step] : nullptr;
  };
  const node* next = kidAt(1);
  // A run of white space, then something that never starts (or ends) with a
  // byte such a run may hold: what stands past the run.
  if (next != nullptr && next->kind == node::repeat && next->kids[0].kind == node::other && next->kids[0].spaceClass) {
    // The run may be empty: then the literal's own character stands beside a boundary past it.
    const beside runs = besideKid(cat, forward ? k + 1 : k - 1, forward, outside);
    allowed past{runs.ifWord.bytes | runs.ifOther.bytes, runs.ifWord.textEdge || runs.ifOther.textEdge};
    if ((past.bytes & kFreeBytes).none() && !runs.ifWord.overSpace && !runs.ifOther.overSpace) {
      past.overSpace = true;
      past.spaceFirst = next->atLeastOnce;
      return {past, past};
    }
  }
  const bool boundary = next != nullptr && next->kind == node::other && next->boundary;
  byteSet bytes;
  beside out = outside;
  bool reachedOutside = true;
  for (size_t step = 1; const node* kid = kidAt(step); ++step) {
    const edgeOfNode e = edgeOf(*kid, forward);
    bytes |= e.bytes;
    if (!e.empty) {
      out = {{bytes, false}, {bytes, false}};
      reachedOutside = false;
      break;
    }
  }
  if (reachedOutside) out.ifWord.bytes |= bytes, out.ifOther.bytes |= bytes;
  if (boundary) {
    out.ifWord.bytes &= ~kWordBytes;
    out.ifOther.bytes &= kWordBytes;
    out.ifOther.textEdge = false;
  }
  return out;
}

literalEdge edgeFor(const beside& b, char c) {
  const allowed& a = asciiWordByte(static_cast<unsigned char>(c)) ? b.ifWord : b.ifOther;
  return {~a.bytes, !a.textEdge, a.overSpace, a.spaceFirst};
}

// The literal of a run (fromRun's), with what may stand beside it: the run's
// own characters, or where it reaches the run's ends, what the pattern puts beside the run.
condition textCondition(std::u32string_view text, const sides& around) {
  literalList l = fromRun(text);
  if (!l) return std::nullopt;
  const requiredLiteral& lit = (*l)[0];
  literalCondition c{.text = lit.text};
  const size_t start = lit.before.chars, end = text.size() - lit.after.chars;
  c.before = start == 0 ? edgeFor(around.before, lit.text.front())
                        : literalEdge{~edgeBytesOf(text[start - 1]), true};
  c.after = end == text.size() ? edgeFor(around.after, lit.text.back()) : literalEdge{~edgeBytesOf(text[end]), true};
  return c;
}

// The kids joined by kind (all or any), a kid of the same kind spliced in:
// nothing when there are none, the kid itself when there is one.
condition joinedByKind(literalCondition::kindT kind, std::vector<literalCondition> kids) {
  std::vector<literalCondition> flat;
  for (literalCondition& kid : kids) {
    if (kid.kind == kind) {
      std::move(kid.kids.begin(), kid.kids.end(), std::back_inserter(flat));
    } else {
      flat.push_back(std::move(kid));
    }
  }
  if (flat.empty()) return std::nullopt;
  if (flat.size() == 1) return std::move(flat[0]);
  return literalCondition{.kind = kind, .kids = std::move(flat)};
}

condition conditionOf(const node& n, const sides& around);

// A run followed by an alternation, as runWithNextStart and runWithNextChoices
// read it: the run joined to the choices' common start, and joined to each
// choice when all are plain texts.
// before is what stands before kid k, after what stands after the sequence.
void addRunJoins(const node& cat, size_t k, const beside& before, const beside& after, std::vector<condition>& out) {
  if (cat.kids[k].kind != node::run || k + 1 >= cat.kids.size() || cat.kids[k + 1].kind != node::alternate) return;
  const std::u32string& run = cat.kids[k].text;
  const node& alt = cat.kids[k + 1];
  if (const std::u32string start = leadingRun(alt); !start.empty())
    out.push_back(textCondition(run + start, {before, {}}));
  const sides joined{before, besideKid(cat, k + 1, true, after)};
  std::vector<literalCondition> each;
  for (const node& choice : alt.kids) {
    std::optional<std::u32string> text = plainText(choice);
    condition c = text ? textCondition(run + *text, joined) : std::nullopt;
    if (!c) return;
    each.push_back(std::move(*c));
  }
  out.push_back(joinedByKind(literalCondition::any, std::move(each)));
}

condition concatCondition(const node& n, const sides& around) {
  std::vector<condition> found;
  for (size_t k = 0; k < n.kids.size(); ++k) {
    const sides inner{besideKid(n, k, false, around.before), besideKid(n, k, true, around.after)};
    found.push_back(conditionOf(n.kids[k], inner));
    addRunJoins(n, k, inner.before, around.after, found);
  }
  std::vector<literalCondition> parts;
  for (condition& c : found)
    if (c) parts.push_back(std::move(*c));
  return joinedByKind(literalCondition::all, std::move(parts));
}

condition conditionOf(const node& n, const sides& around) {
  switch (n.kind) {
    case node::literal: return std::nullopt;
    case node::run: return textCondition(n.text, around);
    // Other copies may stand on either side of the one that holds the literal.
    case node::repeat: return n.atLeastOnce ? conditionOf(n.kids[0], {}) : std::nullopt;
    case node::concat: return concatCondition(n, around);
    case node::alternate: {
      std::vector<literalCondition> kids;
      for (const node& kid : n.kids) {
        condition c = conditionOf(kid, around);
        if (!c) return std::nullopt;
        kids.push_back(std::move(*c));
      }
      return joinedByKind(literalCondition::any, std::move(kids));
    }
    case node::other: return std::nullopt;
  }
  return std::nullopt;
}

// A literal of a condition that the pattern's own required literals do not
// hold must be this long: shorter ones occur so often that looking for them
// costs more than the searches they spare.
constexpr size_t kMinConditionLiteral = 4;

// The condition without its short literals (a condition of fewer literals, so
// still met by every text holding a match), or nothing when none is left.
condition withoutShortLiterals(literalCondition c, const std::vector<requiredLiteral>& own) {
  switch (c.kind) {
    case literalCondition::literal: {
      const bool kept = c.text.size() >= kMinConditionLiteral ||
                        std::any_of(own.begin(), own.end(), [&](const requiredLiteral& l) { return l.text == c.text; });
      return kept ? condition(std::move(c)) : std::nullopt;
    }
    case literalCondition::all: {
      std::vector<literalCondition> kept;
      for (literalCondition& kid : c.kids)
        if (condition k = withoutShortLiterals(std::move(kid), own)) kept.push_back(std::move(*k));
      return joinedByKind(literalCondition::all, std::move(kept));
    }
    case literalCondition::any:
      for (literalCondition& kid : c.kids) {
        condition k = withoutShortLiterals(std::move(kid), own);
        if (!k) return std::nullopt;
        kid = std::move(*k);
      }
      return c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<literalRequirements> requiredLiteralsAndCondition(std::string_view re2Text) {
  try {
    const node root = parser(re2Text).parse();
    literalList own = extract(root);
    if (!own) return std::nullopt;
    condition c = conditionOf(root, {});
    if (c) c = withoutShortLiterals(std::move(*c), *own);
    return literalRequirements{std::move(*own), std::move(c)};
  } catch (const unparsable&) {
    return std::nullopt;
  }
}

std::optional<literalCondition> requiredCondition(std::string_view re2Text) {
  std::optional<literalRequirements> found = requiredLiteralsAndCondition(re2Text);
  return found ? std::move(found->condition) : std::nullopt;
}

std::optional<std::vector<requiredLiteral>> requiredLiteralsWithReach(std::string_view re2Text) {
  try {
    return extract(parser(re2Text).parse());
  } catch (const unparsable&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> requiredLiterals(std::string_view re2Text) {
  std::optional<std::vector<requiredLiteral>> found = requiredLiteralsWithReach(re2Text);
  if (!found) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(found->size());
  for (requiredLiteral& l : *found) texts.push_back(std::move(l.text));
  return texts;
}

}  // namespace engine
