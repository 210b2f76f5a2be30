/*
 * Checks how package indicators are read and compiled, using small JSON documents put together by
 * string helpers. Messages that the engine words itself are compared in full, and mostly only
 * their start where the JSON reader or RE2 adds its own text. The wording, the order of the
 * messages and the order of the checks are all fixed here, so a change to any of them in the
 * engine shows up as a failure. Further tests cover the compiled values, the single pattern steps
 * and the listing of ids.
 */
#include "internal/engine/package_indicators.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Passed as the ids already taken, so that the refusal of a reused id does not depend on the
// engine's real list.
constexpr std::string_view kBuiltins[] = {"ps-iex", "download-cradle"};

// Writes one entry that is valid as long as its id is. The extra text is raw JSON added behind the
// pattern, which lets a test add keys or repeat one. Nothing is escaped, so ids must not need it.
// The doubled backslash is JSON for a single one, which makes the pattern \bevil\b.
std::string indicator(std::string_view id, std::string_view extra = "") {
  return R"({"id": ")" + std::string(id) + R"(", "severity": "high", "pattern": "\\bevil\\b")" +
         (extra.empty() ? "" : ", " + std::string(extra)) + "}";
}

std::string document(const std::vector<std::string>& indicators) {
  std::string doc = R"({"schema": 1, "indicators": [)";
  for (size_t i = 0; i < indicators.size(); ++i) doc += (i ? "," : "") + indicators[i];
  return doc + "]}";
}

base::Result<std::vector<extraIndicator>> compile(std::string_view doc) { return compileIndicators(doc, kBuiltins); }

// An unexpected success is recorded as a failure together with its document, and the test goes on;
// the error is read only when there is one.
std::string compileError(std::string_view doc) {
  auto r = compile(doc);
  EXPECT_FALSE(r.has_value()) << doc;
  return r ? "" : r.error().message();
}

TEST(CompileIndicators, AbsentDocumentGivesNoIndicatorsAndAnEmptyOneIsRefused) {
  auto none = compileIndicators(std::nullopt, kBuiltins);
  // No document at all is a success with an empty list. A document that is present must parse as
  // an object, which [1] does not.
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(compileError(""), StartsWith("indicators.json inválido: "));
  EXPECT_THAT(compileError("[1]"), StartsWith("indicators.json inválido: "));
}

TEST(CompileIndicators, DocumentShape) {
  for (std::string_view doc :
       {R"({"schema": 1})", R"({"schema": 1, "indicators": null})", R"({"schema": 1, "indicators": []})"}) {
    // A missing list and a null list both read as an empty one.
    auto r = compile(doc);
    ASSERT_TRUE(r.has_value()) << doc;
    EXPECT_THAT(*r, IsEmpty());
  }
  EXPECT_EQ(compileError(R"({"schema": 2})"), "indicators.json: schema no soportado");
  // A missing schema stays at 0 and gets the same message as the unsupported 2.
  EXPECT_EQ(compileError(R"({"indicators": []})"), "indicators.json: schema no soportado");
  // Strict reading: unknown keys at any level, wrong types and fractions refuse the document.
  EXPECT_EQ(compileError(R"({"schema": 1, "note": "x"})"), R"(indicators.json inválido: json: unknown field "note")");
  EXPECT_EQ(compileError(document({indicator("a1", R"("description": "x")")})),
            R"(indicators.json inválido: json: unknown field "description")");
  EXPECT_THAT(compileError(R"({"schema": "1"})"), StartsWith("indicators.json inválido: "));
  EXPECT_THAT(compileError(R"({"schema": 1.5})"), StartsWith("indicators.json inválido: "));
  EXPECT_THAT(compileError(document({indicator("a1", R"("minCount": 2.5)")})),
              StartsWith("indicators.json inválido: "));
  EXPECT_THAT(compileError(document({indicator("a1", R"("appliesTo": "php")")})),
              StartsWith("indicators.json inválido: "));
  // Only the first JSON value is read.
  auto r = compile(document({indicator("a1")}) + " trailing {");
  ASSERT_THAT(r, base::testing::IsOk());
  EXPECT_EQ(r->size(), 1u);
}

TEST(CompileIndicators, AtMost500Indicators) {
  std::vector<std::string> list;
  // The ids i0 to i499 are distinct and at least two characters long, so only the number of
  // entries is under test.
  for (int i = 0; i < 500; ++i) list.push_back(indicator("i" + std::to_string(i)));
  auto r = compile(document(list));
  ASSERT_THAT(r, base::testing::IsOk());
  EXPECT_EQ(r->size(), 500u);
  list.push_back(indicator("i500"));
  // The count is checked before the entries, so the message gives the total and names no single
  // indicator.
  EXPECT_EQ(compileError(document(list)), "indicators.json: 501 indicadores, el máximo es 500");
}

TEST(CompileIndicators, EveryProblemIsReportedWithItsIndexAndId) {
  // One document provokes the refusals together, so their order is tested too. Entry 3 is the only
  // good one and has no message. Entry 4 repeats its id and stops there, so its second severity
  // goes unreported. Entry 5 has two problems, the field before the pattern. Entry 13 gets through
  // the translation and fails in RE2, which allows at most 1000 repetitions.
  std::string doc = document({
      indicator("Upper"),
      indicator("a"),
      indicator("ps-iex"),
      indicator("dup-1"),
      indicator("dup-1", R"("severity": "bad")"),
      R"({"id": "two", "severity": "info", "pattern": "(?<=x)y"})",
      indicator("counts", R"("minCount": -1)"),
      indicator("counts-2", R"("minCount": 1001, "appliesTo": ["php", "cobol", "fortran"])"),
      indicator("empty-langs", R"("appliesTo": [])"),
      R"({"id": "pat", "severity": "low", "pattern": "", "flags": "u"})",
      R"({"id": "flags", "severity": "low", "pattern": "x", "flags": "u"})",
      R"({"id": "cat", "severity": "low", "pattern": "(a+)+"})",
      R"({"id": "bad-class", "severity": "low", "pattern": "[\\S]"})",
      R"({"id": "re2-refuses", "severity": "low", "pattern": "a{1001}"})",
  });
  // The last message ends in the RE2 library's own wording.
  EXPECT_THAT(
      compileError(doc),
      StartsWith("indicators.json: indicador 0 (Upper): id inválido; indicador 1 (a): id inválido; "
                 "indicador 2 (ps-iex): ya existe incrustado en el motor: un paquete solo añade indicadores nuevos; "
                 "indicador 4 (dup-1): id repetido; "
                 "indicador 5 (two): severity inválida; "
                 "indicador 5 (two): pattern con lookaround o referencias hacia atrás: no es compatible con RE2; "
                 "indicador 6 (counts): minCount fuera de 1..1000; "
                 "indicador 7 (counts-2): minCount fuera de 1..1000; "
                 "indicador 7 (counts-2): appliesTo: lenguaje desconocido cobol; "
                 "indicador 7 (counts-2): appliesTo: lenguaje desconocido fortran; "
                 "indicador 8 (empty-langs): appliesTo vacío: se omite o lleva lenguajes; "
                 "indicador 9 (pat): pattern vacío o de más de 2048 bytes; "
                 "indicador 10 (flags): flags inválidas: solo g, i, m y s; "
                 "indicador 11 (cat): pattern potencialmente catastrófico; "
                 "indicador 12 (bad-class): pattern no traducible a RE2: regex no traducible a RE2; "
                 "indicador 13 (re2-refuses): pattern no compila en RE2: "));
}

TEST(CompileIndicators, CompiledFields) {
  // The document text is gone after this statement while the checks below still read the result;
  // the indicators own their strings.
  auto r = compile(document({
      indicator("zero", R"("minCount": 0)"),
      indicator("one", R"("minCount": 1)"),
      indicator("many", R"("minCount": 1000, "appliesTo": ["php", "unknown"], "flags": "gim")"),
      indicator("nulls", R"("appliesTo": null, "flags": null, "minCount": null)"),
  }));
  // Must stop the test on failure, because the result is dereferenced below.
  ASSERT_THAT(r, base::testing::IsOk());
  ASSERT_EQ(r->size(), 4u);
  const auto& list = *r;
  EXPECT_EQ(list[0].id, "zero");
  EXPECT_EQ(list[0].severity, "high");
  // A minCount of 0, 1 or null ends as 1, while the upper limit of 1000 is kept as it is.
  EXPECT_EQ(list[0].minCount, 1);
  EXPECT_EQ(list[1].minCount, 1);
  EXPECT_EQ(list[2].minCount, 1000);
  EXPECT_EQ(list[3].minCount, 1);
  EXPECT_TRUE(list[0].applies("powershell"));
  // A null appliesTo counts as absent, so this indicator applies to any language.
  EXPECT_TRUE(list[3].applies("hta"));
  EXPECT_TRUE(list[2].applies("php"));
  EXPECT_TRUE(list[2].applies("unknown"));
  // With a list given, a language outside it is refused even though it is a known one.
  EXPECT_FALSE(list[2].applies("shell"));
  // Package patterns always run: no prefilter literals.
  EXPECT_THAT(list[0].re.lits(), IsEmpty());
  EXPECT_TRUE(list[0].re.test("an evil plan"));
  // The pattern asks for word boundaries, and in devilish the letters stand inside a longer word.
  EXPECT_FALSE(list[0].re.test("devilish"));
  // Matches only because this entry carries the i flag.
  EXPECT_TRUE(list[2].re.test("An EVIL plan"));
}

TEST(CompilePackagePattern, Steps) {
  struct row {
    std::string pattern;
    std::string_view flags;
    std::string_view want;  // error, or empty when it compiles
  };
  // 2048 bytes is the longest pattern accepted. (?<!a)(b+)+ also has nested repetition but gets
  // the lookbehind message, because that check comes first. The named group in (?<n>a)b is
  // accepted, and only the reference \k<n> makes it fail. The last pattern ends in a lone
  // backslash, which the translation refuses.
  const row rows[] = {
      {std::string(2048, 'a'), "", ""},
      {std::string(2049, 'a'), "", "pattern vacío o de más de 2048 bytes"},
      {"x", "gims", ""},
      {"x", "y", "flags inválidas: solo g, i, m y s"},
      {"a(?=b)", "", "pattern con lookaround o referencias hacia atrás: no es compatible con RE2"},
      {"(?<!a)(b+)+", "", "pattern con lookaround o referencias hacia atrás: no es compatible con RE2"},
      {"(a)\\1", "", "pattern con lookaround o referencias hacia atrás: no es compatible con RE2"},
      {"(?<n>a)\\k<n>", "", "pattern con lookaround o referencias hacia atrás: no es compatible con RE2"},
      {"(?<n>a)b", "", ""},
      {"(a|b)*", "", "pattern potencialmente catastrófico"},
      {"abc\\", "", "pattern no traducible a RE2: regex no traducible a RE2"},
  };
  for (const auto& r : rows) {
    auto compiled = compilePackagePattern(r.pattern, r.flags);
    // One comparison covers success and failure. The pattern is cut to 20 characters in the output
    // because two rows are over 2000 long.
    EXPECT_EQ(compiled ? "" : compiled.error().message(), r.want) << r.pattern.substr(0, 20);
  }
}

TEST(PackageIndicatorIDs, IdsInDocumentOrderOrTheSameError) {
  // The ids come back with zeta first, so they are not sorted.
  auto ids = PackageIndicatorIDs(document({indicator("zeta"), indicator("alpha")}), kBuiltins);
  ASSERT_TRUE(ids.has_value());
  EXPECT_THAT(*ids, ElementsAre("zeta", "alpha"));
  auto none = PackageIndicatorIDs(std::nullopt, kBuiltins);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
  // This id is among the built-in ones, so the document is well formed and is refused only for the
  // reuse.
  std::string bad = document({indicator("download-cradle")});
  auto refused = PackageIndicatorIDs(bad, kBuiltins);
  ASSERT_FALSE(refused.has_value());
  // Compared with the error of compileIndicators and not with a fixed text, so that both entry
  // points must agree.
  EXPECT_EQ(refused.error().message(), compileError(bad));
}

}  // namespace
}  // namespace engine
