/*
 * Exercises match expressions from path parsing to evidence: rules and facts are written as JSON,
 * compiled, evaluated and compared with fixed results. Most evaluation tests go through eval,
 * which uses one document as both root and current, so relative and "$root." facts start at the
 * same object until a quantifier steps into a list. cited then flattens the evidence to texts,
 * which pins down its order and spelling as well as its values. The path tests call compilePath
 * and resolve directly, and one of them checks resolve against plain Fact::get on objects with
 * shuffled keys. Tests share no state, as each builds its own facts.
 */
#include "internal/engine/expr.h"

#include <algorithm>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Text that is not valid JSON records a failure that quotes it and yields a default Fact, so the
// test runs on instead of reading an empty optional. EXPECT is used because the ASSERT macros only
// work in functions returning void.
Fact parse(std::string_view json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? factFromJSON(*v) : Fact();
}

// No validation runs before compileExpr, so a rule given here must already have the shape the
// compiler expects.
expr compile(std::string_view json) { return compileExpr(parse(json)); }

// "path=value" for each evidence entry.
std::vector<std::string> cited(const evalResult& r) {
  std::vector<std::string> out;
  // The text form drops the type: the number 1 and the text "1" would both be cited as "=1".
  for (const auto& e : r.entries) out.push_back(e.path + "=" + jsString(e.value.get()));
  return out;
}

// The compiled tree is a temporary that dies when this returns, so the evidence handed back has to
// stand without it. The empty prefix means that top-level facts are cited just as the rule spells
// them.
evalResult eval(std::string_view rule, const Fact& facts) { return evaluateExpr(compile(rule), facts, facts, ""); }

TEST(CompilePath, ParsesKeysAndIndexes) {
  expr node;
  compilePath(node, "pe.sections[2][0].name");
  EXPECT_TRUE(node.valid);
  EXPECT_FALSE(node.rootRel);
  ASSERT_EQ(node.path.size(), 3u);
  EXPECT_EQ(node.path[1].key, "sections");
  EXPECT_THAT(node.path[1].indexes, ElementsAre(2, 0));
  EXPECT_EQ(node.path[2].key, "name");

  // The same node is compiled again, so the three pieces of the first path must be gone for the
  // size to be 2. The "$root." prefix is dropped from path but kept in fact, which is the spelling
  // that evidence cites.
  compilePath(node, "$root.file.type");
  EXPECT_TRUE(node.rootRel);
  EXPECT_EQ(node.fact, "$root.file.type");
  ASSERT_EQ(node.path.size(), 2u);
  EXPECT_EQ(node.path[0].key, "file");

  compilePath(node, "$.a..b.");
  EXPECT_TRUE(node.rootRel);
  EXPECT_TRUE(node.valid);
  EXPECT_EQ(node.path.size(), 2u);  // empty pieces are skipped

  // The digits overflow a signed 64-bit integer. The index saturates at 2147483647, the largest
  // signed 32-bit value, instead of wrapping round to one that might name a real element.
  compilePath(node, "a[99999999999999999999]");
  EXPECT_THAT(node.path.at(0).indexes, ElementsAre(2147483647));
}

TEST(CompilePath, AMalformedPieceInvalidatesThePathAndKeepsWhatCameBefore) {
  // The bad pieces are a closing bracket with no opening one, an index that is no number, an index
  // without a key, text after the index, an index left open or empty, and a negative one. A good
  // "x" in front does not save the path.
  for (std::string_view fact : {"a]b", "x.a[x]", "x.[0]", "x.a[1]b", "x.a[", "x.a[]", "x.a[-1]", "x.a b[0"}) {
    expr node;
    compilePath(node, fact);
    EXPECT_FALSE(node.valid) << fact;
  }
  expr node;
  compilePath(node, "pe.sections.a]b.name");
  EXPECT_FALSE(node.valid);
  // Parsing stops at "a]b": "pe" and "sections" stay and "name" is not added. Code that uses a
  // path must therefore ask valid, as a path with pieces in it may still be broken.
  ASSERT_EQ(node.path.size(), 2u);
  EXPECT_EQ(node.path[1].key, "sections");
}

TEST(Resolve, ReadsMembersIndexesAndLengths) {
  Fact facts = parse(R"({
    "pe": {"sections": [{"name": ".text"}, {"name": "\ud83d\ude00ab"}], "overlay": null},
    "file": {"size": 5}
  })");
  auto read = [&](std::string_view fact) {
    expr node;
    compilePath(node, fact);
    jsValue v = resolve(node, facts, facts);
    // A missing member and a null one must stay apart: the first is answered here, while a stored
    // null goes through jsString and reads "null".
    return v.isUndefined() ? std::string("undefined") : jsString(v.get());
  };
  EXPECT_EQ(read("pe.sections[1].name"), "\U0001F600ab");
  EXPECT_EQ(read("pe.sections.length"), "2");
  EXPECT_EQ(read("pe.sections[1].name.length"), "4");  // the emoji counts 2 units
  EXPECT_EQ(read("pe.sections[2].name"), "undefined");
  EXPECT_EQ(read("pe.sections[0][0]"), "undefined");  // an index on an object
  EXPECT_EQ(read("pe.overlay"), "null");
  EXPECT_EQ(read("pe.overlay.size"), "undefined");
  EXPECT_EQ(read("pe.missing"), "undefined");
  // Only lists and texts have a length of their own. A number has none, and since a length is
  // itself a number, nothing can be read below it either.
  EXPECT_EQ(read("file.size.length"), "undefined");
  EXPECT_EQ(read("pe.sections.first"), "undefined");
  EXPECT_EQ(read("pe.sections.length.x"), "undefined");
  EXPECT_EQ(read("pe.sections.length[0]"), "undefined");
  EXPECT_EQ(read("pe.sections[1].name.length.length"), "undefined");
  // A path that did not parse reads as undefined, not as an error.
  EXPECT_EQ(read("a]b"), "undefined");
}

// An object of a random subset of keys in a random order, nested depth times;
// every value is a distinct number.
Fact randomObject(std::mt19937& rng, const std::vector<std::string>& keys, int depth, int64_t& next) {
  std::vector<std::string> chosen = keys;
  std::shuffle(chosen.begin(), chosen.end(), rng);
  // With five keys the remainder runs from 0 to 5, so empty objects and complete ones both occur.
  chosen.resize(rng() % (keys.size() + 1));
  Fact object = Fact::object();
  // Above depth 0 about one value in four is a number and the rest are nested objects, so a path
  // of two pieces sometimes asks a number for a member and must get nothing.
  for (const std::string& key : chosen)
    object.set(key, depth == 0 || rng() % 4 == 0 ? Fact(next++) : randomObject(rng, keys, depth - 1, next));
  return object;
}

TEST(Resolve, OnePathReadsTheSameMembersAsFactGetWhateverOrderTheKeysCome) {
  // The same compiled nodes read objects whose keys move about, come and go,
  // so that the place a key was found before is often wrong or out of range.
  const std::vector<std::string> keys = {"a", "b", "type", "length", "ab"};
  // The 25 nodes live through all 400 rounds, so their slots carry guesses from earlier documents
  // into the next. "a" and "ab" share a beginning, which would expose a lookup that compares only
  // part of a key, and "length" must be found here as an ordinary member of an object.
  std::vector<expr> nodes;
  for (const std::string& first : keys)
    for (const std::string& second : keys) {
      nodes.emplace_back();
      compilePath(nodes.back(), first + "." + second);
    }
  // The fixed seed lets a failing round be repeated, at least with the same standard library,
  // since std::shuffle may differ between them.
  std::mt19937 rng(57);
  int64_t next = 0;
  for (int round = 0; round < 400; ++round) {
    const Fact facts = randomObject(rng, keys, 2, next);
    for (const expr& node : nodes) {
      // Copying a node copies its slots with their present guesses, because memberSlot passes on
      // the number that a bare std::atomic would refuse to copy. A stale guess in the copy must be
      // as harmless as in the node itself.
      const expr copy = node;  // a copied tree reads the same
      const Fact* first = facts.get(node.path[0].key);
      const Fact* want = first != nullptr ? first->get(node.path[1].key) : nullptr;
      // Addresses are compared, not values: resolve must hand out the very member that lies in
      // facts, and null where either key is missing.
      EXPECT_EQ(resolve(node, facts, facts).get(), want) << node.fact << " round " << round;
      EXPECT_EQ(resolve(copy, facts, facts).get(), want) << node.fact << " round " << round;
    }
  }
}

TEST(CompareLeaf, Operators) {
  // "none" is a member holding null, while "absent" is no member at all, and several rows turn on
  // that difference: "exists" is true for the first and false for the second. "long" holds two
  // characters of two UTF-16 units each, so its length is 4.
  Fact facts = parse(R"({
    "size": 150, "name": "Invoke-Expression", "tags": ["pe", "dll"], "none": null,
    "flag": true, "empty": "", "long": "\ud83d\ude00\ud83d\ude00"
  })");
  struct row {
    std::string_view rule;
    bool want;
  };
  // Equality and "in" are strict about type, so 150 is not "150", whereas the ordering and length
  // operators convert a numeric text: 150 is greater than "100". An ordering with null on either
  // side is false, as is a length test against "x". "in" needs a list as its operand, and "exists"
  // takes its operand by truth, so 0 asks for absence.
  const row rows[] = {
      {R"({"fact": "size", "eq": 150})", true},
      {R"({"fact": "size", "eq": "150"})", false},
      {R"({"fact": "size", "ne": "150"})", true},
      {R"({"fact": "absent", "ne": 1})", true},
      {R"({"fact": "none", "eq": null})", true},
      {R"({"fact": "absent", "eq": null})", false},
      {R"({"fact": "size", "gt": "100"})", true},
      {R"({"fact": "size", "gt": ""})", false},
      {R"({"fact": "size", "gt": null})", false},
      {R"({"fact": "none", "lt": 1})", false},
      {R"({"fact": "flag", "gte": 1})", true},
      {R"({"fact": "size", "gte": 150})", true},
      {R"({"fact": "size", "lt": 150})", false},
      {R"({"fact": "size", "lte": 150})", true},
      {R"({"fact": "name", "includes": "Expression"})", true},
      {R"({"fact": "name", "includes": "expression"})", false},
      {R"({"fact": "name", "includesCI": "expression"})", true},
      {R"({"fact": "tags", "includes": "dll"})", true},
      {R"({"fact": "tags", "includesCI": "DLL"})", true},
      {R"({"fact": "tags", "includes": "dl"})", false},
      {R"({"fact": "size", "includes": 1})", false},
      {R"({"fact": "name", "in": ["x", "Invoke-Expression"]})", true},
      {R"({"fact": "size", "in": [150]})", true},
      {R"({"fact": "size", "in": "150"})", false},
      {R"({"fact": "absent", "in": [null]})", false},
      {R"({"fact": "name", "matches": "^invoke-", "flags": "i"})", true},
      {R"({"fact": "name", "matches": "^invoke-"})", false},
      {R"({"fact": "size", "matches": "1"})", false},
      {R"({"fact": "none", "exists": true})", true},
      {R"({"fact": "none", "exists": false})", false},
      {R"({"fact": "absent", "exists": true})", false},
      {R"({"fact": "absent", "exists": 0})", true},
      {R"({"fact": "tags", "lengthGte": 2})", true},
      {R"({"fact": "tags", "lengthGte": 3})", false},
      {R"({"fact": "tags", "lengthLte": "2"})", true},
      {R"({"fact": "tags", "lengthGte": "x"})", false},
      {R"({"fact": "long", "lengthGte": 4})", true},
      {R"({"fact": "long", "lengthLte": 3})", false},
      {R"({"fact": "empty", "lengthLte": 0})", true},
      {R"({"fact": "size", "lengthGte": 0})", false},
      {R"({"fact": "absent", "lengthLte": 5})", false},
  };
  for (const auto& r : rows) EXPECT_EQ(eval(r.rule, facts).matched, r.want) << r.rule;
}

TEST(CompareLeaf, TheFirstOperatorInTableOrderDecides) {
  // The rule writes "matches" first, yet "eq" stands earlier in kLeafOperators and wins. The
  // pattern of the losing operator is not compiled, so regex stays empty.
  expr node = compile(R"({"fact": "x", "matches": "a", "eq": 1})");
  EXPECT_EQ(node.op, leafOp::kEq);
  EXPECT_FALSE(node.regex.has_value());
}

// Evaluation switches on the operator's number: each name gives its own.
TEST(CompileExpr, EachOperatorNameGivesItsOwnNumber) {
  // The numbers are spelled out instead of cast from the index. The static_assert in the header
  // compares only the counts, so two entries swapped in the enum or in the table would pass there
  // and fail here.
  const leafOp ops[] = {leafOp::kEq,       leafOp::kNe,         leafOp::kGt,        leafOp::kGte, leafOp::kLt,
                        leafOp::kLte,      leafOp::kIncludes,   leafOp::kIncludesCI, leafOp::kIn,  leafOp::kMatches,
                        leafOp::kExists,   leafOp::kLengthGte,  leafOp::kLengthLte};
  // Fatal on purpose, because the loop below indexes both arrays with the same i.
  ASSERT_EQ(std::size(ops), std::size(kLeafOperators));
  for (size_t i = 0; i < std::size(ops); ++i) {
    const std::string name(kLeafOperators[i]);
    EXPECT_EQ(compile(R"({"fact": "x", ")" + name + R"(": "a"})").op, ops[i]) << name;
  }
  EXPECT_EQ(compile(R"({"fact": "x"})").op, leafOp::kNone);
  const quantifierOp quantifiers[] = {quantifierOp::kAny, quantifierOp::kAllItems, quantifierOp::kNone};
  for (size_t i = 0; i < std::size(quantifiers); ++i) {
    const std::string name(kQuantifiers[i]);
    const expr node = compile(R"({"fact": "xs", ")" + name + R"(": {"fact": "y", "eq": 1}})");
    EXPECT_EQ(node.kind, exprKind::kQuantifier) << name;
    EXPECT_EQ(node.quantifier, quantifiers[i]) << name;
  }
}

TEST(CompareLeaf, MatchesReadsOnlyTheFirst4096Units) {
  // In atEdge the "b" is unit 4095, counted from 0, and so the last one searched; in beyond it is
  // unit 4096, the first one left out. The emoji takes units 4095 and 4096 and straddles the
  // limit.
  std::string text(4095, 'a');
  Fact atEdge = parse(R"({"t": ")" + text + R"(b"})");
  Fact beyond = parse(R"({"t": ")" + text + R"(ab"})");
  Fact emojiAtEdge = parse(R"({"t": ")" + text + R"(\ud83d\ude00"})");
  EXPECT_TRUE(eval(R"({"fact": "t", "matches": "b"})", atEdge).matched);
  EXPECT_FALSE(eval(R"({"fact": "t", "matches": "b"})", beyond).matched);
  // A character beyond U+FFFF that begins at unit 4095 stays whole.
  EXPECT_TRUE(eval(R"({"fact": "t", "matches": "a\ud83d\ude00$"})", emojiAtEdge).matched);
}

TEST(CompareLeaf, MatchesSearchesTheFoldSafeText) {
  // U+212A is the Kelvin sign. Unicode case folding, which RE2 applies, equates it with "k", but a
  // JavaScript regex with flag i and without u keeps them apart, and that is the result expected
  // here.
  Fact kelvin = parse(R"({"t": "\u212aey"})");
  EXPECT_FALSE(eval(R"({"fact": "t", "matches": "key", "flags": "i"})", kelvin).matched);
}

TEST(CompileExpr, AnUntranslatablePatternLeavesNoRegexAndItsError) {
  // The raw string needs the delimiter j because the pattern ends in a parenthesis followed by a
  // quote, which would close a plain raw string too early. RE2 supports neither lookahead nor the
  // backreference below.
  expr lookahead = compile(R"j({"fact": "t", "matches": "a(?=b)"})j");
  EXPECT_FALSE(lookahead.regex.has_value());
  EXPECT_FALSE(lookahead.regexErr.empty());
  expr backref = compile(R"({"fact": "t", "matches": "(a)\\1"})");
  EXPECT_EQ(backref.regexErr, "regex no traducible a RE2");
  Fact facts = parse(R"({"t": "ab"})");
  // The text "ab" would satisfy the pattern in JavaScript. A leaf whose pattern did not compile is
  // simply false and raises nothing.
  EXPECT_FALSE(evaluateExpr(lookahead, facts, facts, "").matched);
}

TEST(EvaluateExpr, QuantifiersNameTheElementInTheirEvidence) {
  Fact facts = parse(R"({"file": {"type": "pe"}, "pe": {"sections": [
    {"name": ".text", "rwx": false}, {"name": ".data", "rwx": false}, {"name": "UPX1", "rwx": true}]}})");
  evalResult r = eval(R"({"fact": "pe.sections", "any": {"fact": "rwx", "eq": true}})", facts);
  EXPECT_TRUE(r.matched);
  // An evidence path joins the list's fact, the element's index and the inner fact, here index 2
  // for the third section.
  EXPECT_THAT(cited(r), ElementsAre("pe.sections[2].rwx=true"));

  // Root-relative facts inside a quantifier read the document, and keep their spelling.
  r = eval(R"({"fact": "pe.sections", "any": {"all": [
    {"fact": "$root.file.type", "eq": "pe"}, {"fact": "name", "eq": "UPX1"}]}})",
           facts);
  // The element prefix is also put before the root fact. Such an entry tells which element
  // satisfied the rule, and is not a path that leads to the value.
  EXPECT_THAT(cited(r), ElementsAre("pe.sections[2].$root.file.type=pe", "pe.sections[2].name=UPX1"));

  r = eval(R"({"fact": "pe.sections", "allItems": {"fact": "name", "lengthGte": 4}})", facts);
  EXPECT_TRUE(r.matched);
  // "allItems" cites every element in list order. "UPX1" has exactly 4 units and so sits on the
  // bound.
  EXPECT_THAT(cited(r),
              ElementsAre("pe.sections[0].name=.text", "pe.sections[1].name=.data", "pe.sections[2].name=UPX1"));
  EXPECT_FALSE(eval(R"({"fact": "pe.sections", "allItems": {"fact": "rwx", "eq": false}})", facts).matched);
  EXPECT_FALSE(eval(R"({"fact": "pe.sections", "none": {"fact": "rwx", "eq": true}})", facts).matched);
  r = eval(R"({"fact": "pe.sections", "none": {"fact": "name", "eq": "x"}})", facts);
  EXPECT_TRUE(r.matched);
  // A true "none" cites nothing, since no element's fact made it true.
  EXPECT_THAT(r.entries, IsEmpty());
}

TEST(EvaluateExpr, QuantifiersOnEmptyListsAndOnValuesThatAreNoLists) {
  Fact facts = parse(R"({"empty": [], "text": "abc", "obj": {}})");
  for (std::string_view fact : {"empty", "text", "obj", "absent"}) {
    auto rule = [&](std::string_view q) {
      return std::string(R"({"fact": ")") + std::string(fact) + R"(", ")" + std::string(q) +
             R"(": {"fact": "x", "eq": 1}})";
    };
    // On an empty list "allItems" and "none" hold because no element speaks against them. On a
    // value that is no list all three are false, so "none" cannot be replaced by the negation of
    // "any".
    bool isList = fact == "empty";
    EXPECT_FALSE(eval(rule("any"), facts).matched) << fact;
    EXPECT_EQ(eval(rule("allItems"), facts).matched, isList) << fact;
    EXPECT_EQ(eval(rule("none"), facts).matched, isList) << fact;
  }
}

TEST(EvaluateExpr, NestedQuantifiersBuildTheirPaths) {
  Fact facts =
      parse(R"({"macho": {"segments": [{"sections": []}, {"sections": [{"name": "a"}, {"name": "__mod_init"}]}]}})");
  // Segment 0 has no sections, so the inner "any" fails there and the search moves on to segment
  // 1, where "a" fails and "__mod_init" matches. The inner quantifier extends the prefix built by
  // the outer one.
  evalResult r = eval(
      R"({"fact": "macho.segments", "any": {"fact": "sections", "any": {"fact": "name", "includes": "init"}}})", facts);
  EXPECT_THAT(cited(r), ElementsAre("macho.segments[1].sections[1].name=__mod_init"));
}

TEST(EvaluateExpr, CombinatorsDeduplicateAndCapEvidence) {
  Fact facts = parse(R"({"a": 1, "list": [1, 2, 3]})");
  evalResult r = eval(R"({"all": [{"fact": "a", "eq": 1}, {"fact": "a", "gte": 1}, {"fact": "a", "lte": 1}]})", facts);
  // Three leaves are true of the same fact with the same value, and the entry is kept once.
  EXPECT_THAT(cited(r), ElementsAre("a=1"));

  std::string many = R"({"all": [)";
  for (int i = 0; i < 15; ++i)
    many += (i ? "," : "") + std::string(R"({"fact": "b)") + std::to_string(i) + R"(", "exists": false})";
  many += "]}";
  r = eval(many, facts);
  EXPECT_TRUE(r.matched);
  // All 15 facts are absent, so all 15 leaves hold, but only the first 12 entries, b0 to b11, are
  // kept. The cap shortens the evidence and leaves the verdict alone.
  ASSERT_EQ(r.entries.size(), 12u);
  EXPECT_EQ(r.entries[11].path, "b11");
  EXPECT_TRUE(r.entries[0].value.isUndefined());

  // The second and third children both hold, yet only the first of them in rule order is cited.
  r = eval(R"({"any": [{"fact": "a", "eq": 2}, {"fact": "list", "lengthGte": 3}, {"fact": "a", "eq": 1}]})", facts);
  EXPECT_THAT(cited(r), ElementsAre("list=3"));  // the length, not the list
  r = eval(R"({"fact": "list.length", "gte": 3})", facts);
  EXPECT_THAT(cited(r), ElementsAre("list.length=3"));
  r = eval(R"({"fact": "list", "includes": 2})", facts);
  // This is one entry: the commas come from the list's own text form.
  EXPECT_THAT(cited(r), ElementsAre("list=1, 2, 3"));

  EXPECT_FALSE(eval(R"({"any": [{"fact": "a", "eq": 2}]})", facts).matched);
  EXPECT_FALSE(eval(R"({"all": [{"fact": "a", "eq": 1}, {"fact": "a", "eq": 2}]})", facts).matched);
  EXPECT_TRUE(eval(R"({"all": []})", facts).matched);

  r = eval(R"({"all": [{"fact": "a", "eq": 1}, {"not": {"fact": "a", "eq": 2}}]})", facts);
  EXPECT_TRUE(r.matched);
  EXPECT_THAT(cited(r), ElementsAre("a=1"));  // "not" cites nothing
  EXPECT_FALSE(eval(R"({"not": {"fact": "a", "eq": 1}})", facts).matched);
}

TEST(EvaluateExpr, AFalsyNotIsReadAsALeaf) {
  // The key "not" does not make a negation by itself. With false as its value the object is
  // compiled by its remaining keys, here as a "gt" leaf.
  expr node = compile(R"({"not": false, "fact": "file.size", "gt": 1})");
  EXPECT_EQ(node.kind, exprKind::kLeaf);
  Fact facts = parse(R"({"file": {"size": 2}})");
  EXPECT_TRUE(evaluateExpr(node, facts, facts, "").matched);
}

TEST(EvaluateExpr, IntegerFactsEqualFloatOperands) {
  Fact facts = Fact::object();
  // set returns the member it stored, so the second call fills "file" and not the top object. The
  // size is built directly as an int64 Fact, the way extractFacts supplies it, and must equal an
  // operand that came through JSON.
  facts.set("file", Fact::object()).set("size", Fact(int64_t{1048576}));
  EXPECT_TRUE(eval(R"({"fact": "file.size", "eq": 1048576})", facts).matched);
  EXPECT_TRUE(eval(R"({"fact": "file.size", "gte": 1048576})", facts).matched);
  EXPECT_FALSE(eval(R"({"fact": "file.size", "gte": 1048577})", facts).matched);
}

}  // namespace
}  // namespace engine
