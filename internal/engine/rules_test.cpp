/*
 * Exercises rule loading from several sides: whole documents through loadRules, single rules and
 * expressions through the validators, and compiled rules over facts that are extracted from sample
 * binaries or generated at random. Small builders splice JSON text together so that a case shows
 * little beyond the members it is about. Validation messages are compared in full and in order,
 * which pins the sequence of the checks as well as their wording. The last part plants the rules'
 * own operands in random facts and requires exprHolds and evaluateExpr to agree on each document;
 * its generator has a fixed seed, so a failure can be repeated.
 */
#include "internal/engine/rules.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/engine/builtin_patterns.h"
#include "internal/engine/builtin_rules.h"
#include "internal/engine/extract.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Text that does not parse marks the test as failed but does not stop it; the caller then gets a
// default Fact.
Fact parse(std::string_view json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? factFromJSON(*v) : Fact();
}

// A valid rule with the given id and match, and extra members spliced in.
std::string rule(std::string_view id, std::string_view match, std::string_view extra = "") {
  // The extra members go between "weight" and "match", so a non-empty extra must end with a comma.
  // A member repeated there takes the place of the default: the test that passes "weight": 42
  // reads back 42, not 10.
  return R"({"id": ")" + std::string(id) + R"(", "title": "Regla de prueba", "severity": "high", "weight": 10, )" +
         std::string(extra) + R"("match": )" + std::string(match) + "}";
}

// The rule texts are joined as they are, so an entry need not be an object; "42" serves as a
// broken rule. The header is a run of members without braces or a trailing comma.
std::string document(const std::vector<std::string>& rules, std::string_view header = R"("schema": 1)") {
  std::string doc = "{" + std::string(header) + R"(, "rules": [)";
  for (size_t i = 0; i < rules.size(); ++i) doc += (i ? "," : "") + rules[i];
  return doc + "]}";
}

// A valid leaf on a fact the schema knows, so rules built on it load as active unless a test
// spoils something else.
constexpr std::string_view kLeaf = R"({"fact": "file.size", "gt": 1})";

// Returns an empty text when the document loads, so a comparison with a message fails too and does
// not read an error that is not there.
std::string loadError(std::string_view doc) {
  auto loaded = loadRules(doc);
  EXPECT_FALSE(loaded.has_value());
  return loaded ? "" : loaded.error().message();
}

TEST(LoadRules, SizeLimitIsFourMebibytes) {
  std::string doc = document({rule("SVHE-A1", kLeaf)});
  // Spaces after the closing brace are legal JSON, so padding brings the document to exactly
  // 4,194,304 bytes without changing its content.
  doc.resize(kMaxRulesDocument, ' ');
  EXPECT_TRUE(loadRules(doc).has_value());
  // One byte over the limit is refused. The size is tested before parsing, so the message is about
  // size although the JSON is still valid.
  doc.push_back(' ');
  EXPECT_EQ(loadError(doc), "el archivo de reglas supera 4 MiB");
}

TEST(LoadRules, DocumentLevelFailures) {
  // Just the start is compared, because the rest of the message is the JSON parser's own text.
  EXPECT_THAT(loadError("{"), StartsWith("el archivo de reglas no es JSON válido: "));
  EXPECT_THAT(loadError(""), StartsWith("el archivo de reglas no es JSON válido: "));
  // Valid JSON that is not an object is refused under the same opening words as a syntax error.
  EXPECT_THAT(loadError("[1]"), StartsWith("el archivo de reglas no es JSON válido: "));
  EXPECT_EQ(loadError(document({rule("SVHE-A1", kLeaf)}, R"("schema": "1")")), "schema de reglas no soportado");
  EXPECT_EQ(loadError(document({rule("SVHE-A1", kLeaf)}, R"("schema": 2)")), "schema de reglas no soportado");
  // The schema is checked before the rules, so a document that fails on both counts reports the
  // schema.
  EXPECT_EQ(loadError(R"({"rules": []})"), "schema de reglas no soportado");
  EXPECT_EQ(loadError(R"({"schema": 1, "rules": []})"), "el archivo de reglas no contiene reglas");
  EXPECT_EQ(loadError(R"({"schema": 1, "rules": {}})"), "el archivo de reglas no contiene reglas");
  EXPECT_EQ(loadError(R"({"schema": 1})"), "el archivo de reglas no contiene reglas");
  // The schema is compared as a number, so 1.0 is the same as 1.
  EXPECT_TRUE(loadRules(document({rule("SVHE-A1", kLeaf)}, R"("schema": 1.0)")).has_value());
}

TEST(LoadRules, OneErrorNamesEveryProblemInOrder) {
  // Eight entries, numbered 0 to 7 in the messages. Entry 1 breaks each member that validateRule
  // looks at. Entry 4 holds four bad children, each failing at a different point: no fact text, no
  // operator, a "not" over a number, and a bare string. Entry 5 is valid by itself and fails
  // because entry 2 has already taken its id.
  std::string doc = document({
      "42",
      R"({"id": "svhe-lower", "title": "ab", "severity": "extreme", "weight": 12.5, "description": 7,
          "tags": ["ok", 3], "references": ["ftp://x"], "match": {"all": []}})",
      rule("SVHE-B1", R"({"fact": "file.size", "eq": 1, "matches": "(a+)+", "flags": "g"})"),
      R"({"id": "SVHE-C1", "title": "Sin match", "severity": "low", "weight": 0})",
      rule("SVHE-D1", R"({"any": [{"fact": ""}, {"fact": "x"}, {"not": 1}, "leaf"]})"),
      rule("SVHE-B1", kLeaf),
      R"({"id": 5, "title": "Id numérico", "severity": "low", "weight": 1, "match": {"fact": "a", "exists": true}})",
      R"({"title": "Sin id", "severity": "low", "weight": 1, "match": {"fact": "a", "exists": true}})",
  });
  // Entry 2 gives three messages, which shows that a surplus operator does not hide the bad
  // pattern or the bad flags. Its id is recorded although the rule is invalid, hence the duplicate
  // at entry 5, whose message carries the id but no rule number. Entries 6 and 7 have a numeric
  // and an absent id; both fall back to the same key, so the second one closes the list as a
  // duplicate.
  EXPECT_EQ(loadError(doc),
            "reglas inválidas: regla 0: la regla no es un objeto; "
            "regla 1 (svhe-lower): id inválido (SVHE-...); regla 1 (svhe-lower): title inválido; "
            "regla 1 (svhe-lower): severity inválida; regla 1 (svhe-lower): weight debe ser entero 1..100; "
            "regla 1 (svhe-lower): description inválida; regla 1 (svhe-lower): tags inválidas; "
            "regla 1 (svhe-lower): references inválidas; regla 1 (svhe-lower): all vacío; "
            "regla 2 (SVHE-B1): solo se permite un operador por hoja; "
            "regla 2 (SVHE-B1): regex potencialmente catastrófica; regla 2 (SVHE-B1): flags de regex inválidas; "
            "regla 3 (SVHE-C1): weight debe ser entero 1..100; regla 3 (SVHE-C1): match debe ser un objeto; "
            "regla 4 (SVHE-D1): fact inválido; regla 4 (SVHE-D1): falta un operador de comparación; "
            "regla 4 (SVHE-D1): match debe ser un objeto; regla 4 (SVHE-D1): match debe ser un objeto; "
            "id duplicado: SVHE-B1; "
            "regla 6 (): id inválido (SVHE-...); regla 7 (): id inválido (SVHE-...); id duplicado: ");
}

TEST(ValidateRule, Fields) {
  struct row {
    std::string_view extra;  // members replacing the defaults
    std::string_view want;   // the one message, or empty
  };
  // The rows sit on the edges of the rules: weights 0, 1, 100 and 101, an id with one character
  // after the prefix, and a trailing against a leading hyphen. Null is accepted for description,
  // tags and references but not for title, which is required. The addresses show that the scheme
  // must be lower case and must be followed by a host.
  const row rows[] = {
      {R"("weight": 100)", ""},
      {R"("weight": 1)", ""},
      {R"("weight": 12.5)", "weight debe ser entero 1..100"},
      {R"("weight": 0)", "weight debe ser entero 1..100"},
      {R"("weight": 101)", "weight debe ser entero 1..100"},
      {R"("weight": "10")", "weight debe ser entero 1..100"},
      {R"("title": "ab")", "title inválido"},
      {R"("title": "ab\ud83d\ude00")", ""},  // the emoji counts 2 units
      {R"("title": null)", "title inválido"},
      {R"("severity": "info")", ""},
      {R"("severity": "High")", "severity inválida"},
      {R"("id": "SVHE-X")", "id inválido (SVHE-...)"},
      {R"("id": "SVHE-9-")", ""},
      {R"("id": "SVHE--9")", "id inválido (SVHE-...)"},
      {R"("id": "SVHE-AB\n")", "id inválido (SVHE-...)"},
      {R"("description": null)", ""},
      {R"("description": "")", ""},
      {R"("tags": null)", ""},
      {R"("tags": [])", ""},
      {R"("tags": "pe")", "tags inválidas"},
      {R"("references": null)", ""},
      {R"("references": ["https://attack.mitre.org/techniques/T1055/", "http://example.com"])", ""},
      {R"("references": ["HTTPS://example.com"])", "references inválidas"},
      {R"("references": ["https://"])", "references inválidas"},
      {R"("references": ["https:///path"])", "references inválidas"},
      {R"("references": ["https://exa mple.com"])", "references inválidas"},
      {R"("references": ["mailto:a@b.c"])", "references inválidas"},
  };
  for (const auto& r : rows) {
    // Each row starts from a fresh valid rule, so a message can come from the row's own change and
    // nothing else.
    Fact base = parse(rule("SVHE-A1", kLeaf));
    Fact changes = parse("{" + std::string(r.extra) + "}");
    // Setting a member that exists replaces it, which lets a row override a default without
    // editing JSON text.
    for (const auto& [k, v] : changes.asObject()) base.set(k, v);
    std::vector<std::string> want;
    if (!r.want.empty()) want.emplace_back(r.want);
    EXPECT_EQ(validateRule(base), want) << r.extra;
  }
  // These lengths are built in code because they would be unreadable in the table.
  Fact longTitle = parse(rule("SVHE-A1", kLeaf));
  longTitle.set("title", std::string(160, 't'));
  EXPECT_THAT(validateRule(longTitle), IsEmpty());
  // This is 160 characters but 161 UTF-16 units, one over the limit, so it fails where 160 plain
  // letters passed.
  longTitle.set("title", std::string(159, 't') + "\U0001F600");
  EXPECT_THAT(validateRule(longTitle), ElementsAre("title inválido"));
  Fact description = parse(rule("SVHE-A1", kLeaf));
  description.set("description", std::string(601, 'd'));
  EXPECT_THAT(validateRule(description), ElementsAre("description inválida"));
  Fact tags = parse(rule("SVHE-A1", kLeaf));
  // The first tag is exactly at the limit of 40 and the second one over it. The list gets a single
  // message however many items fail.
  tags.set("tags", Fact::texts({std::string(40, 'a'), std::string(41, 'b')}));
  EXPECT_THAT(validateRule(tags), ElementsAre("tags inválidas"));
}

TEST(ValidateExpr, Structure) {
  struct row {
    std::string_view match;
    std::vector<std::string> want;
  };
  // Many rows combine two forms in one object, so the expected result depends on the order in
  // which validateExpr tries them. With a list under "all", the bad "fact" beside it goes unread;
  // with a quantifier, the "eq" beside it does not count as the operator of the missing comparison
  // inside.
  const row rows[] = {
      {R"({"all": []})", {"all vacío"}},
      {R"({"any": []})", {"any vacío"}},
      {R"({"all": 1, "any": []})", {"any vacío"}},  // the first key that holds a list decides
      {R"({"all": [{"fact": "a", "eq": 1}], "fact": ""})", {}},
      {R"({"not": false, "fact": "file.size", "gt": 1})", {}},
      {R"({"not": 0, "fact": "a"})", {"falta un operador de comparación"}},
      {R"({"not": {"fact": "a", "eq": 1}, "fact": 5})", {}},
      {R"({"not": "x"})", {"match debe ser un objeto"}},
      {R"({"fact": "a", "any": {"fact": "b", "eq": 1}})", {}},
      {R"({"fact": "a", "none": 5})", {"match debe ser un objeto"}},
      {R"({"fact": "a", "allItems": {"fact": "b"}, "eq": 1})", {"falta un operador de comparación"}},
      {R"({"fact": "a", "eq": 1, "matches": "(a+)+"})",
       {"solo se permite un operador por hoja", "regex potencialmente catastrófica"}},
      {R"({"fact": "a", "matches": 5})", {"regex inválida o demasiado larga"}},
      {R"({"fact": "a", "matches": "x", "flags": "gi"})", {"flags de regex inválidas"}},
      {R"({"fact": "a", "matches": "x", "flags": 1})", {"flags de regex inválidas"}},
      {R"({"fact": "a", "matches": "x", "flags": null})", {}},
      {R"({"fact": "a", "matches": "x", "flags": "ims"})", {}},
      {R"({"fact": "a", "eq": 1, "flags": "zz"})", {}},  // flags without matches are not read
      {R"({"fact": "a", "matches": "(?<=a)b"})", {}},    // RE2's problem, found when compiling
      {R"([])", {"match debe ser un objeto"}},
  };
  for (const auto& r : rows) EXPECT_EQ(validateExpr(parse(r.match), 0), r.want) << r.match;

  // Without an operator this object would be invalid; the pattern set next supplies it. A pattern
  // of 200 units passes and one of 201 fails.
  Fact longPattern = parse(R"({"fact": "a"})");
  longPattern.set("matches", std::string(200, 'a'));
  EXPECT_THAT(validateExpr(longPattern, 0), IsEmpty());
  longPattern.set("matches", std::string(201, 'a'));
  EXPECT_THAT(validateExpr(longPattern, 0), ElementsAre("regex inválida o demasiado larga"));
  // The operator is valid here, so the message can come from the length of the fact alone.
  Fact longFact = parse(R"({"eq": 1})");
  longFact.set("fact", std::string(201, 'f'));
  EXPECT_THAT(validateExpr(longFact, 0), ElementsAre("fact inválido"));
}

TEST(ValidateExpr, AtMostSevenLevelsOfNesting) {
  // The leaf counts as one level, which is why the loop starts at 1: nested(7) wraps it in six
  // "not" objects.
  auto nested = [](int levels) {
    std::string json = R"({"fact": "a", "eq": 1})";
    for (int i = 1; i < levels; ++i) json = R"({"not": )" + json + "}";
    return json;
  };
  // With seven levels the leaf is checked at depth 6, the last one allowed; with eight it would be
  // at depth 7, and the limit is reported in place of any result from the leaf.
  EXPECT_THAT(validateExpr(parse(nested(7)), 0), IsEmpty());
  EXPECT_THAT(validateExpr(parse(nested(8)), 0), ElementsAre("expresión demasiado profunda"));
}

TEST(IsPotentiallyUnsafeRegex, TheFourShapes) {
  // The matches cover each shape, and most of the rest are near misses: "(a)+" has no quantifier
  // inside the group, "(a+)" has none after it, "a.*b.*c" keeps its wildcards apart, and
  // "[a-z]+x[0-9]+" puts a letter between the two classes.
  const std::pair<std::string_view, bool> rows[] = {
      {"(a+)+", true},    {"(ab*)*c", true},        {"(a|b)+", true},     {"(?:x|yz)*", true},
      {"a.*.*b", true},   {"[a-z]+[0-9]*", true},   {"(a)+", false},      {"(a+)", false},
      {"a.*b.*c", false}, {"[a-z]+x[0-9]+", false}, {"\\bIEX\\b", false}, {"", false},
  };
  for (const auto& [pattern, want] : rows) EXPECT_EQ(isPotentiallyUnsafeRegex(pattern), want) << pattern;
}

TEST(LoadRules, RulesOnUnknownFactsOrUnusablePatternsLoadInactive) {
  // All seven rules pass validation, so what differs is the step after compiling. SVHE-UNKNOWN
  // names "pe.bogus" twice, once under a "not", to show that repeats are dropped and negations are
  // searched. SVHE-QUANTIFIED mixes an item fact with both root spellings inside a quantifier. The
  // R"j( delimiter is needed where a pattern ends in a parenthesis before a quote, which would
  // close a plain raw string.
  std::string doc = document({
      rule("SVHE-UNKNOWN", R"({"all": [{"fact": "file.type", "eq": "pe"}, {"fact": "pe.bogus", "eq": 1},
                                       {"fact": "pe.sections", "any": {"fact": "nosuch", "eq": 1}},
                                       {"not": {"fact": "pe.bogus", "eq": 2}}]})"),
      rule("SVHE-LOOKAHEAD", R"j({"fact": "file.path", "matches": "evil(?=\\.exe)"})j"),
      rule("SVHE-LENGTH", R"({"fact": "pe.sections.length", "gte": 3})"),
      rule("SVHE-QUANTIFIED", R"({"fact": "pe.sections", "any": {"all": [{"fact": "entropy", "gt": 7},
                                  {"fact": "$root.file.type", "eq": "pe"}, {"fact": "$.pe.sections[0].name", "eq": "x"}]}})"),
      rule("SVHE-ROOTREL", R"({"fact": "pe.sections", "any": {"fact": "$root.entropy", "gt": 7}})"),
      rule("SVHE-BOTH", R"j({"all": [{"fact": "nope", "eq": 1}, {"fact": "a", "matches": "(?!x)"}]})j"),
      rule("SVHE-INDEXED", R"({"fact": "pe.sections[0].name", "eq": ".text"})"),
  });
  auto loaded = loadRules(doc);
  ASSERT_THAT(loaded, base::testing::IsOk());
  std::vector<std::string> active;
  for (const auto& r : loaded->rules) active.push_back(r.id);
  // The order is that of the document. SVHE-LENGTH is active because its path without ".length" is
  // a schema path, and SVHE-INDEXED because its index is reduced to "[]".
  EXPECT_THAT(active, ElementsAre("SVHE-LENGTH", "SVHE-QUANTIFIED", "SVHE-INDEXED"));
  // An assertion rather than an expectation, since the lines below index the list up to 3.
  ASSERT_EQ(loaded->inactive.size(), 4u);
  EXPECT_EQ(loaded->inactive[0].ID, "SVHE-UNKNOWN");
  EXPECT_EQ(loaded->inactive[0].Reason, "usa hechos no implementados en el motor");
  EXPECT_THAT(loaded->inactive[0].Facts, ElementsAre("pe.bogus", "nosuch"));
  EXPECT_EQ(loaded->inactive[1].ID, "SVHE-LOOKAHEAD");
  EXPECT_EQ(loaded->inactive[1].Reason, "usa una expresión regular no soportada por RE2");
  EXPECT_THAT(loaded->inactive[1].Facts, IsEmpty());
  EXPECT_EQ(loaded->inactive[2].ID, "SVHE-ROOTREL");
  // Inside a quantifier "entropy" would be known, but the root spelling drops the prefix and the
  // schema has no such fact at the top.
  EXPECT_THAT(loaded->inactive[2].Facts, ElementsAre("$root.entropy"));
  EXPECT_EQ(loaded->inactive[3].Reason, "usa hechos no implementados en el motor");
  // The pattern of this rule is unusable as well, yet missing facts take precedence and become the
  // reason.
  EXPECT_THAT(loaded->inactive[3].Facts, ElementsAre("nope", "a"));
}

TEST(SchemaPath, DropsIndexesAndFollowsQuantifiers) {
  auto path = [](std::string_view fact, std::string_view prefix) {
    // Only the path parts of the node are filled in, which is enough because schemaPath reads
    // nothing else.
    expr node;
    compilePath(node, fact);
    return schemaPath(node, prefix);
  };
  EXPECT_EQ(path("pe.sections[0].entropy", ""), "pe.sections[].entropy");
  EXPECT_EQ(path("entropy", "pe.sections[]"), "pe.sections[].entropy");
  // The root spelling discards the prefix, so the result is not "pe.sections[].file.size".
  EXPECT_EQ(path("$root.file.size", "pe.sections[]"), "file.size");
  EXPECT_EQ(path("a[1][2]", ""), "a[][]");
}

TEST(LoadRules, CompiledRuleKeepsItsFields) {
  // "rationale" and "source" are members that loading does not read; they must not cause an error.
  // "description" is checked but has no field in the compiled rule.
  auto loaded = loadRules(document(
      {rule("SVHE-A1", kLeaf, R"("weight": 42, "tags": ["pe", "packer"], "description": "d", "rationale": "r", )")},
      R"("schema": 1, "version": "2026.11.18", "source": "x")"));
  ASSERT_THAT(loaded, base::testing::IsOk());
  ASSERT_EQ(loaded->rules.size(), 1u);
  const compiledRule& r = loaded->rules[0];
  EXPECT_EQ(r.id, "SVHE-A1");
  EXPECT_EQ(r.title, "Regla de prueba");
  EXPECT_EQ(r.severity, "high");
  EXPECT_EQ(r.weight, 42);
  EXPECT_THAT(r.tags, ElementsAre("pe", "packer"));
  EXPECT_EQ(r.match.kind, exprKind::kLeaf);
  EXPECT_EQ(loaded->version, "2026.11.18");
}

TEST(LoadRules, VersionIsTheStringOfAnyValue) {
  // Each member text starts with its own comma because it is appended straight after the schema;
  // the empty one stands for a document without a version. False is kept as text, since null and
  // absence alone lead to the default.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {R"(, "version": 3)", "3"},        {"", "1"},
      {R"(, "version": null)", "1"},     {R"(, "version": 2.50)", "2.5"},
      {R"(, "version": [1, 2])", "1,2"}, {R"(, "version": false)", "false"},
  };
  for (const auto& [member, want] : rows) {
    auto loaded = loadRules(document({rule("SVHE-A1", kLeaf)}, R"("schema": 1)" + std::string(member)));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->version, want) << member;
  }
}

// ---- rules over the facts of real files ----

class RulesOverRealFiles : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before the first fixture object exists and so before facts are
  // extracted in its tests.
  static void SetUpTestSuite() { initBuiltinPatterns(); }

  // The bytes are read from file, while path is what the extractor is told, so facts do not depend
  // on where the test data lies.
  static Fact factsOf(const std::string& file, std::string_view path) {
    std::string bytes = base::testing::ReadFile(file);
    EXPECT_FALSE(bytes.empty()) << file;
    scanCtx ctx;
    ctx.maxSection = 8 << 20;
    ctx.maxString = 2 << 20;
    return extractFacts(ctx, bytes, static_cast<int64_t>(bytes.size()), "", path).facts;
  }

  // The ids of the rules that match, each with its evidence lines.
  static std::vector<std::string> matches(const loadedRules& rules, const Fact& facts) {
    // One text per matching rule, in the form "id | evidence | evidence", in the order of the
    // rules document.
    std::vector<std::string> out;
    for (const auto& r : rules.rules) {
      // At the top of an expression the root and the current object are the same facts; they part
      // inside a quantifier.
      evalResult result = evaluateExpr(r.match, facts, facts, "");
      if (!result.matched) continue;
      std::string line = r.id;
      for (const auto& text : formatEvidence(facts, result.entries)) line += " | " + text;
      out.push_back(line);
    }
    return out;
  }

  // Loaded anew for each test, as the test framework builds one fixture object per test. The order
  // matters to the tests that look at the first hit.
  loadedRules rules = *loadRules(document({
      // The catalogue's writable-and-executable ELF rule.
      rule("SVHE-ELF-RWX", R"({"all": [{"fact": "file.type", "eq": "elf"}, {"any": [
          {"fact": "elf.programHeaders", "any": {"all": [{"fact": "load", "eq": true},
              {"fact": "executable", "eq": true}, {"fact": "writable", "eq": true}]}},
          {"fact": "elf.sections", "any": {"fact": "rwx", "eq": true}}]}]})"),
      rule("SVHE-ELF-EXEC-STACK",
           R"({"all": [{"fact": "file.type", "eq": "elf"}, {"fact": "elf.executableStack", "eq": true}]})"),
      rule("SVHE-PE-RWX", R"({"all": [{"fact": "file.type", "eq": "pe"},
          {"fact": "pe.sections", "any": {"fact": "rwx", "eq": true}}]})"),
      rule("SVHE-PE-SMALL-IMPORTS", R"({"all": [{"fact": "file.type", "in": ["pe", "elf", "macho"]},
          {"fact": "pe.importCount", "lte": 8}, {"fact": "pe.sections.length", "gte": 1}]})"),
  }));
};

TEST_F(RulesOverRealFiles, ElfWithWritableExecutableSegment) {
  // An inactive rule could not match at all, which would let the expectations of no hits below
  // pass for the wrong reason.
  ASSERT_TRUE(rules.inactive.empty());
  std::vector<std::string> hits = matches(rules, factsOf(TESTDATA_DIR "/elf/tiny-rwx", "/tmp/tiny-rwx"));
  ASSERT_EQ(hits.size(), 1u);
  // The comparison stops at the bracket, so the index of the matching program header is left open.
  EXPECT_THAT(hits[0], StartsWith("SVHE-ELF-RWX | file.type = elf | elf.programHeaders["));
  EXPECT_THAT(hits[0], HasSubstr("].load = true"));
  // The whole list is compared, which also proves that the writable-and-executable rule stays
  // silent for this file.
  EXPECT_THAT(matches(rules, factsOf(TESTDATA_DIR "/elf/tiny-execstack", "/tmp/tiny-execstack")),
              ElementsAre("SVHE-ELF-EXEC-STACK | file.type = elf | elf.executableStack = true"));
  EXPECT_THAT(matches(rules, factsOf(TESTDATA_DIR "/elf/hello-pie", "/tmp/hello-pie")), IsEmpty());
}

TEST_F(RulesOverRealFiles, PackedPeWithWritableExecutableSection) {
  // More than one PE rule may match this file, so the test looks at the first hit, and SVHE-PE-RWX
  // comes before the import rule in the document.
  std::vector<std::string> hits = matches(rules, factsOf(TESTDATA_DIR "/pe/clamav/clam-upx.exe", "/tmp/clam-upx.exe"));
  ASSERT_FALSE(hits.empty());
  EXPECT_THAT(hits[0], StartsWith("SVHE-PE-RWX | file.type = pe | sección UPX"));
}

// Random facts documents shaped by the rules themselves: every fact a rule
// names is set (or left out) with one of the rule operands, a number, a
// list or a null, and every list a quantifier reads holds random items.
class ruleFactsMaker {
 public:
  // Operands are pooled over all the rules, so a fact may receive a value that belongs to another
  // rule. At least one leaf is required: value() takes a remainder by the size of the pool.
  explicit ruleFactsMaker(const std::vector<compiledRule>& rules) {
    for (const compiledRule& r : rules) gatherOperands(r.match);
  }

  // Each call moves the generator on, so the same expression gets a different document every time
  // it is asked for.
  Fact make(const expr& match) {
    Fact root = Fact::object();
    plant(match, root, root);
    return root;
  }

 private:
  void gatherOperands(const expr& node) {
    for (const expr& child : node.children) gatherOperands(child);
    if (node.inner != nullptr) gatherOperands(*node.inner);
    if (node.kind != exprKind::kLeaf) return;
    operands_.push_back(node.expected);
    // A list operand goes in whole and item by item, so a fact can equal the list or just one
    // member of it.
    if (node.expected.isList())
      for (const Fact& item : node.expected.asList()) operands_.push_back(item);
  }

  Fact value() {
    // Of six equal outcomes, two give an operand and one each gives an integer from 0 to 39, a
    // list of up to three operands, a boolean and a null.
    switch (rng_() % 6) {
      case 0:
      case 1:
        return operands_[rng_() % operands_.size()];
      case 2:
        return Fact(static_cast<int64_t>(rng_() % 40));
      case 3: {
        Fact list(FactList{});
        for (unsigned n = rng_() % 4; n > 0; --n) list.push(operands_[rng_() % operands_.size()]);
        return list;
      }
      case 4:
        return Fact(rng_() % 2 == 0);
      default:
        return Fact();
    }
  }

  // The operand itself, or one of its items: equal, in, includes and the
  // bounds of comparisons hold for it.
  Fact likelyToHold(const Fact& operand) {
    // The emptiness test also keeps the remainder from dividing by zero; an empty list is returned
    // as it is.
    if (operand.isList() && !operand.asList().empty()) return operand.asList()[rng_() % operand.asList().size()];
    return operand;
  }

  // The object at node's path, made as needed; null when the path has indexes.
  Fact* placeOf(const expr& node, Fact& root, Fact& current) {
    if (!node.valid || node.path.empty()) return nullptr;
    Fact* at = node.rootRel ? &root : &current;
    // Stops before the last segment, whose key the caller sets. Adding 1 on the left avoids
    // subtracting from an unsigned size.
    for (size_t k = 0; k + 1 < node.path.size(); ++k) {
      if (!node.path[k].indexes.empty()) return nullptr;
      // The cast is valid because the objects behind it, the root and the items under
      // construction, are not const themselves.
      Fact* next = const_cast<Fact*>(at->get(node.path[k].key));
      // A value that is not an object is replaced by an empty one, so a fact planted earlier at a
      // shorter path can be lost to a longer path through it.
      if (next == nullptr || !next->isObject()) next = &at->set(node.path[k].key, Fact::object());
      at = next;
    }
    // An index on the last segment is refused as well; plant then leaves that fact out.
    return node.path.back().indexes.empty() ? at : nullptr;
  }

  void plant(const expr& node, Fact& root, Fact& current) {
    for (const expr& child : node.children) plant(child, root, current);
    // The body of a negation reads the same object as the negation itself. A quantifier's body is
    // not planted here, since it needs an object for each item.
    if (node.kind == exprKind::kNegation && node.inner != nullptr) plant(*node.inner, root, current);
    if (node.kind != exprKind::kLeaf && node.kind != exprKind::kQuantifier) return;
    // One node in eight is skipped, and skipping a quantifier leaves out its whole list, so the
    // evaluators also meet absent lists.
    if (rng_() % 8 == 0) return;  // the fact is missing
    Fact* at = placeOf(node, root, current);
    if (at == nullptr) return;
    if (node.kind == exprKind::kLeaf) {
      // Purely random values would seldom satisfy a comparison, so about half of the time the
      // rule's own operand is used.
      at->set(node.path.back().key, rng_() % 2 == 0 ? value() : likelyToHold(node.expected));
      return;
    }
    FactList items;
    // Zero to three items, so quantifiers are also tried on empty lists.
    for (unsigned n = rng_() % 4; n > 0; --n) {
      Fact item = Fact::object();
      // The new item becomes the current object, while facts spelled from the root still go to the
      // outer document.
      if (node.inner != nullptr) plant(*node.inner, root, item);
      items.push_back(std::move(item));
    }
    at->set(node.path.back().key, Fact(std::move(items)));
  }

  // The fixed seed and the plain remainders, used in place of library distributions, keep the
  // sequence the same from run to run.
  std::mt19937 rng_{57};
  std::vector<Fact> operands_;
};

TEST(ExprHolds, AgreesWithTheEvaluationThatGathersEvidenceOnRandomFacts) {
  base::Result<loadedRules> builtin = loadRules(builtinRulesDocument());
  ASSERT_TRUE(builtin.has_value());
  // Beside the built-in rules, every quantifier and combinator, nested.
  base::Result<loadedRules> shapes = loadRules(document({
      rule("SVHE-T-NONE", R"({"fact": "pe.sections", "none": {"fact": "rwx", "eq": true}})"),
      rule("SVHE-T-ALL-ITEMS", R"({"fact": "pe.sections", "allItems": {"any": [{"fact": "entropy", "gte": 7},
          {"fact": "name", "includes": "UPX"}]}})"),
      rule("SVHE-T-NOT-ANY", R"({"all": [{"fact": "file.type", "in": ["pe", "elf"]}, {"not": {"fact": "pe.sections",
          "any": {"fact": "name", "in": [".text", "UPX0"]}}}]})"),
      rule("SVHE-T-LENGTHS", R"({"any": [{"fact": "pe.sections", "lengthGte": 2}, {"fact": "strings.urls", "lengthLte": 1},
          {"fact": "file.path", "matches": "tmp"}]})"),
      rule("SVHE-T-MATCHES", R"({"fact": "file.path", "matches": "tmp"})"),
  }));
  // Asserted with the error text, so that a slip in the JSON above shows its validation messages.
  ASSERT_TRUE(shapes.has_value()) << shapes.error().message();
  // A shape set aside as inactive would drop out of the comparison unnoticed.
  ASSERT_THAT(shapes->inactive, IsEmpty());
  std::vector<compiledRule> all = builtin->rules;
  all.insert(all.end(), shapes->rules.begin(), shapes->rules.end());
  ruleFactsMaker maker(all);
  size_t held = 0;
  for (int round = 0; round < 60; ++round) {
    for (const compiledRule& r : all) {
      // One new document per rule and round, shaped by that rule's own expression.
      const Fact facts = maker.make(r.match);
      const bool holds = exprHolds(r.match, facts, facts);
      EXPECT_EQ(holds, evaluateExpr(r.match, facts, facts, "").matched) << r.id << " round " << round;
      // A bool adds 0 or 1, so held counts the documents on which the rule matched.
      held += holds;
    }
  }
  // Enough documents on each side for the comparison to mean something.
  EXPECT_GT(held, 300u);
  // The total is 60 documents per rule, so this asks for more than 300 that do not match. With 20
  // rules there are 1200 documents and held must lie between 301 and 899; the two bounds can both
  // be met from 11 rules up.
  EXPECT_LT(held, 60 * all.size() - 300);
}

}  // namespace
}  // namespace engine
