#include "internal/engine/jsregex.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <bitset>
#include <cctype>
#include <random>

#include "internal/engine/builtin_patterns.h"
#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/regex_oracle_testing.h"

namespace engine {
namespace {

constexpr std::string_view kSpace =
    R"(\t\n\x0b\f\r \x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff})";

TEST(TranslateJSRegex, Table) {
  const std::string space(kSpace);
  struct row {
    std::string pattern, flags, want;
  } rows[] = {
      {R"(ab\u00e9)", "", R"(ab\x{00e9})"},
      {R"(a\u12)", "", R"(a\u12)"},
      {R"([\s\d])", "", "[" + space + R"(\d])"},
      {R"(\s)", "", "[" + space + "]"},
      {R"(\S)", "", "[^" + space + "]"},
      {R"([a[b])", "", R"([a\[b])"},
      {R"([^[]x)", "", R"([^\[]x)"},
      {R"(a\/b)", "", "a/b"},
      {R"(\0)", "", R"(\0)"},
      {R"(\d\w\b\.\[)", "", R"(\d\w\b\.\[)"},
      {"^a$", "", R"(^a\z)"},
      {"^a$", "m", R"((?:(?m:^)|[\r\x{2028}\x{2029}])a(?m:$))"},
      {"a.b", "", R"(a[^\n\r\x{2028}\x{2029}]b)"},
      {"a.b", "s", "a(?s:.)b"},
      {"[.^$]", "m", "[.^$]"},
      {"x", "gi", "(?i)x"},
      {"(?<year>\\d{4})", "", "(?P<year>\\d{4})"},
      {"(?<=a)b", "", "(?<=a)b"},
      {"(?<!a)b", "", "(?<!a)b"},
      {"(?:a)", "", "(?:a)"},
      {"[]", "", "[]"},
  };
  for (const auto& r : rows) {
    auto got = translateJSRegex(r.pattern, r.flags);
    ASSERT_TRUE(got.has_value()) << r.pattern;
    EXPECT_EQ(*got, r.want) << r.pattern << " /" << r.flags;
  }
}

TEST(TranslateJSRegex, Refusals) {
  for (std::string_view p : {"abc\\", "[\\S]", "(a)\\1", "\\9"}) {
    auto got = translateJSRegex(p, "");
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_TRUE(got.error().Is(errUntranslatableRegex()));
    EXPECT_EQ(got.error().message(), "regex no traducible a RE2");
  }
}

TEST(TranslateJSRegexForASCII, CutsTheWideClassesToASCIIAndKinds) {
  constexpr std::string_view kASCIISpace = R"(\t\n\x0b\f\r \x81\x82)";
  const std::string space(kASCIISpace);
  struct row {
    std::string pattern, flags, want;
  } rows[] = {
      {R"(\s)", "", "[" + space + "]"},
      {R"(\S+)", "", "[^" + space + "]+"},
      {R"([^\s\d])", "i", "(?i)[^" + space + R"(\d])"},
      {"a.b", "", R"(a[^\n\r\x82]b)"},
      {"a.b", "s", "a(?s:.)b"},
      {"^a$", "m", R"((?:(?m:^)|[\r\x82])a(?m:$))"},
      {"^a$", "", R"(^a\z)"},
      {R"(\u0041\x7f[\u0000-\u007F])", "", R"(\x{0041}\x7f[\x{0000}-\x{007F}])"},
      {R"(\bfoo\W\d\/)", "gi", R"((?i)\bfoo\W\d/)"},
  };
  for (const auto& r : rows) {
    const std::optional<std::string> got = translateJSRegexForASCII(r.pattern, r.flags);
    ASSERT_TRUE(got.has_value()) << r.pattern;
    EXPECT_EQ(*got, r.want) << r.pattern << " /" << r.flags;
  }
}

// Whatever could name a character beyond ASCII, or that ASCII-only matching
// could read otherwise, keeps the pattern on its UTF-8 program.
TEST(TranslateJSRegexForASCII, RefusesWhatMayReachBeyondASCII) {
  for (std::string_view p : {"caf\xC3\xA9", "\\u00e9", "\\u017f", "\\u212A", "[\\u0100-\\u0200]", "\\xff", "\\x80",
                             "\\x{41}", "\\x4", "\\u12", "\\u{41}", "\\u004g", "\\pL", "\\p{Greek}", "\\PL",
                             "\\C", "[\\S]", "abc\\", "(a)\\1"}) {
    EXPECT_FALSE(translateJSRegexForASCII(p, "").has_value()) << p;
    EXPECT_FALSE(translateJSRegexForASCII(p, "i").has_value()) << p;
  }
}

// Refused patterns keep RE2's UTF-8 answers on ASCII text too: with the i
// flag, U+017F and the Kelvin sign match s and k there.
TEST(TranslateJSRegexForASCII, ARefusedPatternSearchesASCIIWithItsUTF8Program) {
  literalPrefilter literals;
  patternRegistry registry(literals);
  for (auto [pattern, text] : {std::pair{"\\u017f", "S"}, {"\\u212a", "k"}, {"[\\u0100-\\u0200]", "s"}}) {
    const jsRe& re = registry.mustRe(pattern, "i");
    EXPECT_EQ(&re.re(true), &re.re()) << pattern;
    EXPECT_TRUE(re.test(text)) << pattern;
  }
  const jsRe& plain = registry.mustRe("k", "i");
  EXPECT_NE(&plain.re(true), &plain.re());
  EXPECT_EQ(plain.re(true).options().encoding(), RE2::Options::EncodingLatin1);
}

// Random ASCII strings that RE2 text of the forms the built-in patterns use
// mostly matches: each alternative, class and repeat chosen at random, the
// assertions left to chance.
class reSampler {
 public:
  reSampler(std::string_view re, std::mt19937& rng) : re_(re), rng_(rng) {}

  std::string sample() {
    size_t at = 0;
    return alternatives(at);
  }

 private:
  using charSet = std::bitset<128>;

  std::string alternatives(size_t& at) {
    std::vector<std::string> options(1);
    while (at < re_.size() && re_[at] != ')') {
      if (re_[at] == '|') {
        options.emplace_back();
        ++at;
        continue;
      }
      const size_t start = at;
      std::string piece = atom(at);
      const auto [lo, hi] = repeats(at);
      const size_t count = lo + rng_() % (hi - lo + 1);
      if (count == 0) piece.clear();
      for (size_t k = 1; k < count; ++k) {
        size_t again = start;
        piece += atom(again);
      }
      options.back() += piece;
    }
    return options[rng_() % options.size()];
  }

  std::pair<size_t, size_t> repeats(size_t& at) {
    size_t lo = 1, hi = 1;
    if (at < re_.size() && (re_[at] == '*' || re_[at] == '+' || re_[at] == '?')) {
      lo = re_[at] == '+' ? 1 : 0;
      hi = re_[at] == '?' ? 1 : 3;
      ++at;
    } else if (at < re_.size() && re_[at] == '{') {
      const size_t close = re_.find('}', at);
      const std::string bounds(re_.substr(at + 1, close - at - 1));
      const size_t comma = bounds.find(',');
      lo = std::stoul(bounds.substr(0, comma));
      if (comma == std::string::npos) {
        hi = lo;
      } else {
        hi = comma + 1 == bounds.size() ? lo + 3 : std::min(std::stoul(bounds.substr(comma + 1)), lo + 3);
      }
      at = close + 1;
    }
    if (at < re_.size() && re_[at] == '?') ++at;  // lazy
    return {lo, hi};
  }

  std::string atom(size_t& at) {
    const char c = re_[at++];
    if (c == '(') {
      if (re_[at] == '?') {  // (?:, (?i), (?m:, (?s:, (?P<name>
        at = re_[at + 1] == 'P' ? re_.find('>', at) + 1 : re_.find_first_of(":)", at) + 1;
        if (re_[at - 1] == ')') return "";
      }
      std::string inner = alternatives(at);
      ++at;
      return inner;
    }
    if (c == '[') return std::string(1, pick(classAt(at)));
    if (c == '.') return std::string(1, pick(~(single('\n') | single('\r'))));
    if (c == '^' || c == '$') return "";
    if (c != '\\') return std::string(1, c);
    const char e = re_[at];
    if (e == 'b' || e == 'B' || e == 'z' || e == 'A') {
      ++at;
      return "";
    }
    return std::string(1, pick(escapeAt(at)));
  }

  // The characters of the escape at at (just past its backslash).
  charSet escapeAt(size_t& at) {
    const char e = re_[at++];
    charSet digits, word, space;
    for (char d = '0'; d <= '9'; ++d) digits.set(static_cast<size_t>(d));
    word = digits | single('_');
    for (char l = 'a'; l <= 'z'; ++l) word |= single(l) | single(static_cast<char>(l - 32));
    for (char s : std::string_view("\t\n\x0b\f\r ")) space.set(static_cast<size_t>(s));
    switch (e) {
      case 'd': return digits;
      case 'D': return ~digits;
      case 'w': return word;
      case 'W': return ~word;
      case 's': return space;
      case 'S': return ~space;
      case 't': return single('\t');
      case 'n': return single('\n');
      case 'r': return single('\r');
      case 'f': return single('\f');
      case 'v': return single('\x0b');
      case 'x': {
        const bool braced = re_[at] == '{';
        const size_t from = at + (braced ? 1 : 0);
        const size_t to = braced ? re_.find('}', at) : at + 2;
        const unsigned long v = std::stoul(std::string(re_.substr(from, to - from)), nullptr, 16);
        at = braced ? to + 1 : to;
        return v < 128 ? single(static_cast<char>(v)) : charSet();
      }
      default: return single(e);
    }
  }

  // The members of the class whose "[" lies just before at.
  charSet classAt(size_t& at) {
    const bool negated = re_[at] == '^';
    if (negated) ++at;
    charSet members;
    for (bool first = true; first || re_[at] != ']'; first = false) {
      charSet item = re_[at] == '\\' ? escapeAt(++at) : single(re_[at++]);
      if (re_[at] == '-' && re_[at + 1] != ']' && item.count() == 1) {
        ++at;
        const charSet last = re_[at] == '\\' ? escapeAt(++at) : single(re_[at++]);
        for (size_t ch = lowest(item); last.count() == 1 && ch <= lowest(last); ++ch) item.set(ch);
      }
      members |= item;
    }
    ++at;
    return negated ? ~members : members;
  }

  static charSet single(char c) { return charSet().set(static_cast<size_t>(c)); }
  static size_t lowest(const charSet& s) {
    size_t ch = 0;
    while (ch < s.size() && !s.test(ch)) ++ch;
    return ch;
  }

  // A member at random, printable where the set has one; x for none.
  char pick(const charSet& s) {
    std::vector<char> printable, any;
    for (size_t ch = 0; ch < s.size(); ++ch)
      if (s.test(ch)) (ch >= 0x20 && ch < 0x7f ? printable : any).push_back(static_cast<char>(ch));
    const std::vector<char>& from = printable.empty() || (!any.empty() && rng_() % 8 == 0) ? any : printable;
    return from.empty() ? 'x' : from[rng_() % from.size()];
  }

  std::string_view re_;
  std::mt19937& rng_;
};

// Random ASCII texts for one pattern: samples of its ASCII program among its
// own literals, white space, line ends, punctuation and letters, in either case.
std::string asciiTextFor(const jsRe& re, std::mt19937& rng) {
  static const std::vector<std::string> kPieces = {" ", "  ", "\t", "\n", "\r\n", "\\", "/", ".", "-", "(", ")",
                                                   "'", "\"", "|", ";", ":", "=", "$_", "0", "127.0.0.1", "a", "K",
                                                   "s", "Z"};
  const auto noise = [&] {
    std::string out;
    for (size_t n = rng() % 6; n > 0; --n) {
      const std::vector<int32_t>& lits = re.lits();
      if (!lits.empty() && rng() % 3 == 0) {
        out += builtinPrefilter().literals()[static_cast<size_t>(lits[rng() % lits.size()])];
      } else {
        out += kPieces[rng() % kPieces.size()];
      }
    }
    return out;
  };
  std::string text = noise();
  for (size_t n = 1 + rng() % 2; n > 0; --n) text += reSampler(re.re(true).pattern(), rng).sample() + noise();
  if (rng() % 4 == 0) {
    for (char& c : text) {
      const bool upper = std::isupper(static_cast<unsigned char>(c));
      c = static_cast<char>(upper ? std::tolower(c) : std::toupper(c));
    }
  }
  return text;
}

// Every built-in pattern with a program for ASCII text finds with it what its
// UTF-8 program finds; nearly all have one, and nearly all match many texts.
TEST(ASCIIPrograms, EveryBuiltinPatternFindsTheSameMatchesOnASCIIText) {
  std::mt19937 rng(57);
  size_t latin1 = 0, matchedOften = 0;
  for (const jsRe& re : builtinPatterns()) {
    const re2::RE2& ascii = re.re(true);
    ASSERT_TRUE(ascii.ok()) << ascii.pattern();
    if (&ascii == &re.re()) continue;
    ++latin1;
    size_t matched = 0;
    constexpr int kTexts = 500;
    for (int round = 0; round < kTexts; ++round) {
      const std::string text = asciiTextFor(re, rng);
      const std::vector<matchSpan> want = testing::wholeTextMatches(re.re(), text);
      ASSERT_EQ(testing::wholeTextMatches(ascii, text), want)
          << re.re().pattern() << "\n" << ::testing::PrintToString(text);
      matched += !want.empty();
    }
    matchedOften += matched >= kTexts / 10;
  }
  EXPECT_GT(latin1, builtinPatterns().size() * 9 / 10);
  EXPECT_GT(matchedOften, latin1 * 9 / 10);
}

TEST(CompileRE2, CompilerErrorsPassThrough) {
  for (std::string_view p : {"a\\u12", "(?<=a)b", "[]", "(a"}) {
    auto translated = translateJSRegex(p, "");
    ASSERT_TRUE(translated.has_value());
    auto compiled = compileRE2(*translated);
    ASSERT_FALSE(compiled.has_value()) << p;
    EXPECT_FALSE(compiled.error().message().empty());
  }
  auto ok = compileRE2(*translateJSRegex("(?<n>x)", ""));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->lits().empty());
  EXPECT_EQ(ok->re().NamedCapturingGroups().count("n"), 1u);
}

TEST(FoldSafe, ReplacesLookalikesAndBadBytes) {
  EXPECT_EQ(foldSafe("plain ascii \xC3\xA9"), "plain ascii \xC3\xA9");
  EXPECT_EQ(foldSafe("\xE2\x84\xAA" "ey"), "\xEF\xBF\xBD" "ey");   // Kelvin sign
  EXPECT_EQ(foldSafe("\xC5\xBFtop"), "\xEF\xBF\xBDtop");          // long s: one byte longer
  EXPECT_EQ(foldSafe("a\xFF" "b\xF0\x90\x80"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

jsRe compiled(std::string_view pattern, std::string_view flags) {
  auto translated = translateJSRegex(pattern, flags);
  EXPECT_TRUE(translated.has_value()) << pattern;
  auto re = compileRE2(*translated);
  EXPECT_TRUE(re.has_value()) << pattern;
  return *re;
}

TEST(JsReTest, MatchesAsECMAScriptWould) {
  EXPECT_TRUE(compiled("key", "i").test("KEY"));
  EXPECT_FALSE(compiled("key", "i").test("\xE2\x84\xAA" "ey"));
  EXPECT_FALSE(compiled("stop", "i").test("\xC5\xBFtop"));
  // An ill-formed byte is one character that "." matches, as U+FFFD would be.
  EXPECT_TRUE(compiled("^a.b$", "").test("a\xFF" "b"));
  EXPECT_TRUE(compiled("\\s", "").test("\xE2\x80\xA8"));
  EXPECT_FALSE(compiled("\\s", "").test("\xC2\x85"));  // U+0085 is no ECMAScript space
  EXPECT_FALSE(compiled("a$", "").test("a\n"));        // "$" is the very end without m
  EXPECT_TRUE(compiled("a$", "m").test("a\nb"));
  EXPECT_FALSE(compiled("a.b", "").test("a\nb"));
  EXPECT_FALSE(compiled("a.b", "").test("a\rb"));
  EXPECT_TRUE(compiled("a.b", "s").test("a\nb"));
}

}  // namespace
}  // namespace engine
