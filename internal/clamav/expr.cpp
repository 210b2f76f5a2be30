/*
 * Compiles expressions such as "(0|1)>5,2" to postfix words and evaluates them against the match
 * counts of sub-signatures. The recursive-descent parser emits operands before their operator, so
 * the evaluator needs one pass and a small stack. Both sides rely on the same layout: the opcode
 * in the top 4 bits of a word, its argument in the low 28, and two raw words after each
 * comparison.
 */
#include "internal/clamav/expr.h"

namespace clamav {

namespace {

// The largest argument that fits below the opcode; evalExpr uses it as the mask too. As a limit on
// parsed numbers it also keeps them apart from kNoDistinct.
constexpr uint32_t kMaxNumber = (1u << 28) - 1;

class exprParser {
 public:
  exprParser(std::string_view text, uint32_t subs) : text_(text), subs_(subs) {}

  base::Status parse() {
    if (auto s = or_(0); !s) return s;
    if (peek() != '\0') return base::Fail("expresión con texto sobrante");
    return {};
  }
  std::vector<uint32_t>& words() { return words_; }

 private:
  char peek() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  base::Status number(uint32_t& out) {
    // Called only to skip blanks before the digits.
    peek();
    size_t start = pos_;
    uint64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      v = v * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
      // Tested after every digit, so v cannot overflow however long the number is.
      if (v > kMaxNumber) return base::Fail("número fuera de rango");
    }
    if (pos_ == start) return base::Fail("se esperaba un número");
    out = static_cast<uint32_t>(v);
    return {};
  }

  // An operand is a number or a group in parentheses, and a comparison may follow either. It
  // therefore binds tighter than & and |.
  base::Status primary(int depth) {
    if (peek() == '(') {
      if (depth >= kMaxExprDepth) return base::Fail("expresión demasiado anidada");
      ++pos_;
      if (auto s = or_(depth + 1); !s) return s;
      if (peek() != ')') return base::Fail("falta )");
      ++pos_;
    } else {
      uint32_t sub;
      if (auto s = number(sub); !s) return s;
      if (sub >= subs_) return base::Fail("subfirma inexistente");
      words_.push_back(exprWord(kExprPush, sub));
    }
    char c = peek();
    if (c != '<' && c != '=' && c != '>') return {};
    ++pos_;
    uint32_t n, m = kNoDistinct;
    if (auto s = number(n); !s) return s;
    if (peek() == ',') {
      ++pos_;
      if (auto s = number(m); !s) return s;
    }
    // "0>2" becomes push 0, greater, 2, kNoDistinct: the limits follow the operator as plain
    // words.
    words_.push_back(exprWord(c == '<' ? kExprLess : c == '=' ? kExprEqual : kExprGreater));
    words_.push_back(n);
    words_.push_back(m);
    return {};
  }

  base::Status and_(int depth) {
    if (auto s = primary(depth); !s) return s;
    while (peek() == '&') {
      ++pos_;
      if (auto s = primary(depth); !s) return s;
      // Emitted after the right operand. Since or_ calls and_ for its operands, "0|1&2" compiles
      // to 0 1 2 and or.
      words_.push_back(exprWord(kExprAnd));
    }
    return {};
  }

  base::Status or_(int depth) {
    if (auto s = and_(depth); !s) return s;
    while (peek() == '|') {
      ++pos_;
      if (auto s = and_(depth); !s) return s;
      words_.push_back(exprWord(kExprOr));
    }
    return {};
  }

  std::string_view text_;
  uint32_t subs_;
  size_t pos_ = 0;
  std::vector<uint32_t> words_;
};

}  // namespace

base::Result<std::vector<uint32_t>> compileExpr(std::string_view text, uint32_t subs) {
  exprParser parser(text, subs);
  if (auto s = parser.parse(); !s) return std::unexpected(s.error());
  return std::move(parser.words());
}

bool evalExpr(std::span<const uint32_t> words, const std::function<int64_t(uint32_t)>& count) {
  struct entry {
    int64_t count;
    int64_t distinct;
  };
  entry stack[64];
  size_t top = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    uint32_t op = words[i] >> 28, arg = words[i] & kMaxNumber;
    if (op == kExprPush) {
      if (top == 64) return false;
      int64_t c = count(arg);
      stack[top++] = {c, c > 0 ? 1 : 0};
    } else if (op == kExprAnd || op == kExprOr) {
      if (top < 2) return false;
      entry b = stack[--top], a = stack[top - 1];
      // An "and" with an unmatched side clears the entry; otherwise both operators add up. Counts
      // 2 and 3 make 5 matches from 2 distinct operands, so "(0&1)>4" holds.
      if (op == kExprAnd && (a.count == 0 || b.count == 0)) stack[top - 1] = {0, 0};
      else stack[top - 1] = {a.count + b.count, a.distinct + b.distinct};
    } else {
      // Both limits must be present. Stepping i over them keeps them from being read as opcodes.
      if (top == 0 || words.size() - i - 1 < 2) return false;
      int64_t n = words[i + 1];
      uint32_t m = words[i + 2];
      i += 2;
      entry& t = stack[top - 1];
      bool holds = op == kExprEqual ? t.count == n : op == kExprGreater ? t.count > n : op == kExprLess && t.count < n;
      // The second limit asks for different operands: "(0|1)>5,2" needs more than 5 matches with
      // both sides matched.
      if (holds && m != kNoDistinct) holds = t.distinct >= m;
      // A comparison that holds counts as one match from there on, even "0=0" for a sub-signature
      // that never matched.
      t = holds ? entry{1, 1} : entry{0, 0};
    }
  }
  return top == 1 && stack[0].count > 0;
}

}  // namespace clamav
