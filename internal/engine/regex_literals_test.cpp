#include "internal/engine/regex_literals.h"

#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "internal/base/strings.h"
#include "internal/engine/jsregex.h"

namespace engine {
namespace {

using list = std::optional<std::vector<std::string>>;

list literalsOf(std::string_view pattern, std::string_view flags = "") {
  auto translated = translateJSRegex(pattern, flags);
  EXPECT_TRUE(translated.has_value()) << pattern;
  return requiredLiterals(*translated);
}

// On random texts joined from pieces (fewer than maxPieces of them), a match
// of the case-insensitive pattern never comes without one of its required
// literals, and some texts match.
void expectNoMatchWithoutItsLiterals(const std::string& pattern, std::span<const std::string> pieces, unsigned maxPieces,
                                     unsigned seed) {
  const list literals = literalsOf(pattern, "i");
  ASSERT_TRUE(literals.has_value()) << pattern;
  const RE2 re(*translateJSRegex(pattern, "i"));
  std::mt19937 rng(seed);
  size_t matched = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string text;
    for (unsigned i = rng() % maxPieces; i > 0; --i) text += pieces[rng() % pieces.size()];
    const bool hit = RE2::PartialMatch(text, re);
    matched += hit;
    const std::string lowered = base::ToLowerASCII(text);
    const bool holds = std::any_of(literals->begin(), literals->end(),
                                   [&](const std::string& l) { return lowered.find(l) != std::string::npos; });
    if (!holds) {
      ASSERT_FALSE(hit) << text;
    }
  }
  EXPECT_GT(matched, 50u) << pattern;
}

TEST(RequiredLiterals, Table) {
  using v = std::vector<std::string>;
  struct row {
    std::string pattern, flags;
    list want;
  } rows[] = {
      {R"(\d{4})", "", std::nullopt},
      {"(?:foo)?", "", std::nullopt},
      {"foo|ba", "", v{"foo", "ba"}},
      {"x(?:foo|b)y", "", v{"xfoo", "xb"}},  // the run joined to each plain choice
      {"Invoke-Expression", "i", v{"invoke-expression"}},
      {"FOO", "", v{"foo"}},
      {R"(\bcurl\s+-F\b)", "", v{"curl"}},  // the longest shortest literal of the sequence
      {"ab(?:cdef|ghij)", "", v{"abcdef", "abghij"}},
      {"ab(?:c[de]f|ghij)", "", v{"ab"}},  // a choice that is no plain text joins nothing
      {"abc*", "", v{"ab"}},                // the star takes only "c"
      {"(?:abc)+", "", v{"abc"}},
      {"(?:abc){2,}", "", v{"abc"}},
      {"(?:abc){0,2}", "", std::nullopt},
      {"a*", "", std::nullopt},
      {"", "", std::nullopt},
      {"a|", "", std::nullopt},
      {R"(caf\u00e9)", "", v{"caf"}},        // a character beyond ASCII is left out of the run's literal
      {R"(ab\u00e9cde\u00e9fg)", "", v{"cde"}},  // the longest stretch of ASCII
      {R"(ab\u00e9cd)", "", v{"ab"}},        // the first of equal ones
      {R"(\u00e9t\u00e9)", "", std::nullopt},  // no stretch of two
      {R"(\.exe$)", "i", v{".exe"}},
      {R"(a\/b)", "", v{"a/b"}},
      {R"(\x41\x42c)", "", v{"abc"}},
      {"[abc]de", "", v{"de"}},
      {"[a]]xy", "", v{"]xy"}},
      {"(?<n>word)s", "", v{"word"}},       // a group is a part of its own
      {"x{2}", "", std::nullopt},           // one character repeated is no run
      {"ab{,2}", "", v{"ab{,2}"}},          // "{" that is no count is a literal
      {R"(\\x)", "", v{"\\x"}},
  };
  for (const auto& r : rows) EXPECT_EQ(literalsOf(r.pattern, r.flags), r.want) << r.pattern;
}

// A run and the start that every choice after it shares make one literal; on
// random texts a match never comes without it.
TEST(RequiredLiterals, RunAndSharedStartOfTheChoicesAfterIt) {
  const std::string pattern = R"((?:^|\s)-(?:e|en|enc|enco|encodedcommand)\s+[A-Za-z0-9+/=]{20,})";
  EXPECT_EQ(literalsOf(pattern, "i"), (list{{"-e"}}));
  EXPECT_EQ(literalsOf("x(?:foo|fa)y", ""), (list{{"xfoo", "xfa"}}));
  EXPECT_EQ(literalsOf("x(?:foo|fa|)y", ""), std::nullopt);
  const std::string pieces[] = {"-", "e", "E", "n", "c", "ncodedcommand", " ", "\n", "AAAAAAAAAA", "QUJD=", "/"};
  expectNoMatchWithoutItsLiterals(pattern, pieces, 30, 3);
}

// A run and each plain choice after it make the literals; on random texts a
// match never comes without one of them.
TEST(RequiredLiterals, RunJoinedToEachPlainChoiceAfterIt) {
  const std::string pattern = R"(\beval\s*\(\s*\$_(?:POST|GET|REQUEST)\b|\$_(?:POST|GET)\s*\[)";
  EXPECT_EQ(literalsOf(pattern, "i"), (list{{"$_post", "$_get", "$_request", "$_post", "$_get"}}));
  const std::string pieces[] = {"$", "_", "$_", "POST", "get", "GET", "Request", "eval", "(", "[", " ", "x"};
  expectNoMatchWithoutItsLiterals(pattern, pieces, 12, 5);
}

// Runs with letters beyond ASCII give their ASCII stretches; on random texts
// with those letters in both cases a match never comes without one of them.
TEST(RequiredLiterals, StretchOfASCIIInARunBeyondIt) {
  const std::string pattern = "vos fichiers ont \u00e9t\u00e9 (?:chiffr\u00e9s|crypt\u00e9s)|Dateien wurden verschl\u00fcsselt";
  EXPECT_EQ(literalsOf(pattern, "i"), (list{{"vos fichiers ont ", "dateien wurden verschl"}}));
  const std::string pieces[] = {"vos fichiers ont ", "VOS FICHIERS ONT ", "\xC3\xA9", "\xC3\x89", "t", "chiffr", "crypt", "s",
                                "Dateien wurden verschl", "DATEIEN WURDEN VERSCHL", "\xC3\xBC", "\xC3\x9C", "sselt", " "};
  expectNoMatchWithoutItsLiterals(pattern, pieces, 12, 7);
}

// Between literals of one length, the one with marks besides letters, which
// hides less often inside common words.
TEST(RequiredLiterals, AtEqualLengthsMarksWinOverLetters) {
  EXPECT_EQ(literalsOf(R"(\bnc\s+-e)", "i"), (list{{"-e"}}));
  EXPECT_EQ(literalsOf(R"(\b-e\s+nc)", "i"), (list{{"-e"}}));
  EXPECT_EQ(literalsOf(R"(ab\s+cd)", ""), (list{{"ab"}}));  // a tie keeps the first
  EXPECT_EQ(literalsOf(R"(nc\s+abc)", ""), (list{{"abc"}}));  // length still comes first
}

// Runs without white space reach any length, but only as far as the next
// white space.
TEST(RequiredLiterals, WordRunsEndAtWhiteSpace) {
  auto reach = [](std::string_view pattern) {
    auto found = requiredLiteralsWithReach(*translateJSRegex(pattern, ""));
    EXPECT_TRUE(found && found->size() == 1) << pattern;
    return found ? (*found)[0] : requiredLiteral{};
  };
  EXPECT_EQ(reach(R"(sophos\S*)").after, (regexExtent{0, 0, false, 1}));
  EXPECT_EQ(reach(R"([A-Za-z=]{20,}ab)").before, (regexExtent{0, 0, false, 1}));
  EXPECT_EQ(reach(R"(ab[^\s]+\s+x)").after, (regexExtent{1, kUnbounded, true, 1}));
  EXPECT_EQ(reach(R"(ab\w*)").after, (regexExtent{0, 0, false, 1}));
  // Classes that hold or may hold white space stay unbounded.
  EXPECT_EQ(reach(R"(ab[^\n]*)").after.chars, kUnbounded);
  EXPECT_EQ(reach(R"(ab[a-z ]*)").after.chars, kUnbounded);
  EXPECT_EQ(reach(R"(ab[^\t\n\f\r ]*)").after.chars, kUnbounded);  // the vertical tab is left in
  EXPECT_EQ(reach(R"(ab.*)").after.chars, kUnbounded);
}

TEST(RequiredLiterals, RE2OnlySyntax) {
  using v = std::vector<std::string>;
  EXPECT_EQ(requiredLiterals(R"(\QA.b\E+x)"), (v{"a.b"}));
  EXPECT_EQ(requiredLiterals(R"(\pLab|cd)"), (v{"ab", "cd"}));
  EXPECT_EQ(requiredLiterals(R"(\p{Greek}xy)"), (v{"xy"}));
  EXPECT_EQ(requiredLiterals(R"([[:alpha:]]zz)"), (v{"zz"}));
  EXPECT_EQ(requiredLiterals(R"((?i:ab)(?-i)cd)"), (v{"ab"}));
  EXPECT_EQ(requiredLiterals(R"(\141\142)"), (v{"ab"}));
  EXPECT_EQ(requiredLiterals(R"(\Cxy)"), (v{"xy"}));
}

TEST(RequiredLiterals, DeepNestingGivesNone) {
  std::string deep(5000, '(');
  deep += "ab";
  deep += std::string(5000, ')');
  EXPECT_EQ(requiredLiterals(deep), std::nullopt);
}

struct reachRow {
  std::string pattern;
  std::string literal;
  regexExtent before, after;
};

TEST(RequiredLiterals, ReachAroundEachLiteral) {
  constexpr size_t kAny = kUnbounded;
  const reachRow rows[] = {
      {R"(\bIEX\b)", "iex", {0, 0}, {0, 0}},
      {R"(ab[^\n]{0,20}cd)", "ab", {0, 0}, {22, 0}},
      {R"(ab[^|]{0,20}cd)", "ab", {0, 0}, {22, 20}},  // [^|] may be a line feed
      {R"(ab\s+cd)", "ab", {0, 0}, {2, kAny, true}},  // a run of white space is free
      {R"(ab[ \t]*\S+)", "ab", {0, 0}, {kAny, kAny, true}},
      {R"(x?\\*\s?Data)", "data", {2, 1, false, 1}, {0, 0}},  // the backslashes: one run without white space
      {R"((?:xy){2,3}z)", "xy", {4, 0}, {5, 0}},
      {R"(ab.cd)", "ab", {0, 0}, {3, 1}},
      // The rest of a run beyond ASCII: characters, not bytes, and its line feeds.
      {"\xC3\xA9t\xC3\xA9 abc\xC3\xBC\nd", " abc", {3, 0}, {3, 1}},
      {R"(x\s+\x{fc}ber all\x{e9}s)", "ber all", {2, kAny, true}, {2, 0}},
  };
  for (const reachRow& r : rows) {
    const auto found = requiredLiteralsWithReach(r.pattern);
    ASSERT_TRUE(found.has_value()) << r.pattern;
    ASSERT_EQ(found->size(), 1u) << r.pattern;
    EXPECT_EQ((*found)[0].text, r.literal) << r.pattern;
    EXPECT_EQ((*found)[0].before, r.before) << r.pattern;
    EXPECT_EQ((*found)[0].after, r.after) << r.pattern;
  }
}


// What may stand beside a literal, written out: nothing when anything may,
// else in braces "^" the text's edge, "h" every byte beyond ASCII, "s" ASCII
// white space, "w" ASCII word bytes, "p" the other ASCII bytes (where all of
// each group may), then single bytes; "*" after the braces when they are
// what stands past a run of white space, "+" past a run of at least one.
std::string shown(const literalEdge& e) {
  if (e.any()) return "";
  const std::bitset<256> ok = ~e.ruledOut;
  std::bitset<256> left = ok;
  std::string out = e.needsByte ? "{" : "{^";
  auto group = [&](const char* name, auto in) {
    std::bitset<256> g;
    for (int b = 0; b < 256; ++b) g.set(b, in(b));
    if ((ok & g) == g) out += name, left &= ~g;
  };
  const auto space = [](int b) { return b == ' ' || (b >= '\t' && b <= '\r'); };
  const auto word = [](int b) { return std::isalnum(b) || b == '_'; };
  group("h", [](int b) { return b >= 0x80; });
  group("s", space);
  group("w", [&](int b) { return b < 0x80 && word(b); });
  group("p", [&](int b) { return b < 0x80 && !word(b) && !space(b); });
  for (int b = 0; b < 256; ++b)
    if (left.test(b)) out += static_cast<char>(b);
  return out + (e.overSpace ? (e.spaceFirst ? "}+" : "}*") : "}");
}

// A condition written out: a literal in quotes with what may stand beside
// it, and all(...) or any(...) of the kids.
std::string shown(const literalCondition& c) {
  if (c.kind == literalCondition::literal) return shown(c.before) + "'" + c.text + "'" + shown(c.after);
  std::string out = c.kind == literalCondition::all ? "all(" : "any(";
  for (size_t k = 0; k < c.kids.size(); ++k) out += (k > 0 ? " " : "") + shown(c.kids[k]);
  return out + ")";
}

TEST(RequiredConditions, Table) {
  const std::pair<std::string, std::string> rows[] = {
      // Every literal of a sequence, and what stands past the white space runs beside them.
      {R"(vssadmin\s+delete\s+shadows)", "all('vssadmin'{Dd}+ {Nn}+'delete'{Ss}+ {Ee}+'shadows')"},
      // A short literal only where it is required on its own.
      {R"(\bcipher\s+\/w)", "{^hsp}'cipher'{/}+"},
      {R"(rm\s+-rf\s+\/(?:\s|$))", "{Mm}+'-rf'{/}+"},
      // An optional part: its first byte or what follows it.
      {R"(\bwmic(?:\.exe)?\s+create\b)", "all({^hsp}'wmic'{hs.} {CEce}+'create'{^hsp})"},
      {R"(\bparam\s*\()", "{^hsp}'param'{(}*"},
      {R"(\bwmic(?:\.exe)?\b)", "{^hsp}'wmic'"},  // the boundary need not touch the literal
      // Past a run of white space only when no such run holds what follows it.
      {R"(\bnew\s+CGI\b)", "{^hsp}'new'{Cc}+"},
      {R"(\(\s*abcd\s*\b-)", "{(}*'abcd'{-}*"},
      {R"(\s*abcd\s+\x{e9})", "'abcd'{hs}"},
      {R"(abcd\s*\b)", "'abcd'"},
      // A boundary before punctuation has a word byte before it.
      {R"(\w\b--rf)", "{w}'--rf'"},
      {R"(\bword\b)", "{^hsp}'word'{^hsp}"},
      // Choices: the run joined to their common start and to each of them.
      {R"(\$_(?:POST|GETS)\b)", "all(any('$_post'{^hsp} '$_gets'{^hsp}) any({_}'post'{^hsp} {_}'gets'{^hsp}))"},
      {R"(ab|cdef\s)", "any('ab' 'cdef'{hs})"},
      {R"(\b(?:abcd|efgh)\s)", "any({^hsp}'abcd'{hs} {^hsp}'efgh'{hs})"},
      {R"(\b(?:abcd|efgh)\s+x)", "any({^hsp}'abcd'{Xx}+ {^hsp}'efgh'{Xx}+)"},
      {R"(\b(?:abcd|efgh)\s+\d)", "any({^hsp}'abcd'{hs} {^hsp}'efgh'{hs})"},  // a class: any byte
      // A repeated part: its copies' neighbours are not the pattern's.
      {R"((?:abcd\s)+\befgh)", "all('abcd'{hs} {hs}'efgh')"},
      {R"(\s(?:abcd)+\s)", "'abcd'"},
      // The Kelvin sign matches "k" without regard to case: never white space.
      {R"([\x{212A}\t]abcd)", "{hswp}'abcd'"},
      {R"([\x{a0}\t]abcd)", "{hs}'abcd'"},
      {R"(\x{212A}abcd)", "{hKk}'abcd'"},
      // Beside a literal inside a run: the run's own characters.
      {"\xC3\xA9" "abcd\\s", "{h}'abcd'{hs}"},
      {"abcd\xC3\xA9\\s", "'abcd'{h}"},
      {"x\xC3\xA9" "abcd-", "{h}'abcd-'"},
  };
  for (const auto& [pattern, want] : rows) {
    const std::optional<literalCondition> c = requiredCondition(pattern);
    ASSERT_TRUE(c.has_value()) << pattern;
    EXPECT_EQ(shown(*c), want) << pattern;
  }
  for (const char* none : {"ab|c", "a(?:bc)?", "(?:ab)*", "\\w+"}) EXPECT_EQ(requiredCondition(none), std::nullopt) << none;
}

}  // namespace
}  // namespace engine
