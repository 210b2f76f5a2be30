/*
 * Checks the value operations against node and against fixed tables. For the first, readCases and
 * runNode use the same cases.jsonl, and each line of node's output names its cases by their index
 * in the vector that readCases returns. The tables cover the departures from ECMAScript,
 * containment, the shortening of evidence and the reading of JSON. Most values enter through
 * parse, which yields floats, so tests that need an integer build the Fact directly. The
 * FormatEvidence fixture runs initBuiltinPatterns once before its tests and gives each one a small
 * facts document.
 */
#include "internal/engine/js_value.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/engine/builtin_patterns.h"

namespace engine {
namespace {

using ::testing::ElementsAre;

// Bad JSON is recorded as a failure and the test goes on with a null fact; the ASSERT macros
// cannot be used in a function that returns a value.
Fact parse(std::string_view json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? factFromJSON(*v) : Fact();
}

// ---- against node ----

struct oracleCase {
  // The line as written in the file, kept for failure messages.
  std::string source;
  std::optional<Fact> value;  // nullopt: undefined
};

// A case's place in this vector is the index node's lines refer to, so the lines skipped here must
// be the ones oracle.js leaves out of its numbering.
std::vector<oracleCase> readCases() {
  std::vector<oracleCase> cases;
  std::istringstream in(base::testing::ReadFile(TESTDATA_DIR "/jsvalue/cases.jsonl"));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.starts_with("#")) continue;
    // "undefined" is not JSON, so it is picked out before parse, which would record a failure for
    // it.
    cases.push_back({line, line == "undefined" ? std::nullopt : std::optional<Fact>(parse(line))});
  }
  return cases;
}

// node's answers for every case, one line each.
base::RunOutput runNode() {
  return base::testing::RunTool({"node", TESTDATA_DIR "/jsvalue/oracle.js", TESTDATA_DIR "/jsvalue/cases.jsonl"});
}

// Maps nullopt to the null pointer that stands for undefined. The result points into v, so v must
// outlive it.
const Fact* ptr(const std::optional<Fact>& v) { return v ? &*v : nullptr; }

// NaN differs from itself under ==, so a plain equality check would fail wherever both sides agree
// on NaN.
bool sameNumber(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The same value with its whole numbers held as integers, as the facts hold them.
std::optional<Fact> asInteger(const std::optional<Fact>& v) {
  // Undefined and values that are not floats have no integer form.
  if (!v || !v->isDouble()) return std::nullopt;
  double d = v->asDouble();
  // NaN fails the first test and the infinities the second, so the cast below sees only whole
  // numbers of at most 2^53 - 1 in size, where a double holds each integer exactly.
  if (std::trunc(d) != d || std::fabs(d) > 9007199254740991.0) return std::nullopt;
  return Fact(static_cast<int64_t>(d));
}

// A "V" line carries a case index, its Number(), its String() as a JSON text and its truthiness.
// Any other line carries two indexes and the result of comparing those cases with ===.
TEST(JSValueOracle, NumberStringTruthinessAndStrictEqualityMatchNode) {
  VANTOR_REQUIRE_TOOL("node");
  auto node = runNode();
  ASSERT_THAT(node.status, base::testing::IsOk()) << node.err;
  std::vector<oracleCase> cases = readCases();
  std::istringstream lines(node.out);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string kind;
    size_t i = 0;
    f >> kind >> i;
    ASSERT_LT(i, cases.size());
    const oracleCase& c = cases[i];
    if (kind == "V") {
      std::string number, quoted, truth;
      f >> number >> std::ws;
      std::getline(f, quoted);
      // The text may hold spaces itself, so the line is split at its last one: from "a b" true the
      // last word is the truthiness and the rest the quoted text. This has to run before quoted is
      // shortened.
      truth = quoted.substr(quoted.rfind(' ') + 1);
      quoted = quoted.substr(0, quoted.rfind(' '));
      auto text = base::json::Parse(quoted);
      ASSERT_TRUE(text.has_value()) << line;
      // A whole number is checked a second time as an integer, because toNumber, jsString and
      // truthy must answer the same for both forms.
      std::vector<std::optional<Fact>> forms = {c.value};
      if (auto integer = asInteger(c.value)) forms.push_back(integer);
      for (const auto& form : forms) {
        // strtod also reads "NaN" and "Infinity", the way node prints them.
        EXPECT_PRED2(sameNumber, toNumber(ptr(form)), std::strtod(number.c_str(), nullptr))
            << "Number(" << c.source << ")";
        EXPECT_EQ(jsString(ptr(form)), text->text()) << "String(" << c.source << ")";
        EXPECT_EQ(truthy(ptr(form)), truth == "true") << "truthiness of " << c.source;
      }
    } else {
      size_t j = 0;
      std::string result;
      f >> j >> result;
      ASSERT_LT(j, cases.size());
      // Departure: undefined equals nothing, itself included.
      bool expected = result == "true" && c.value && cases[j].value;
      EXPECT_EQ(strictEqual(ptr(c.value), ptr(cases[j].value)), expected) << c.source << " === " << cases[j].source;
    }
    ++checked;
  }
  // With no output lines the loop would check nothing and still pass, so a minimum count is
  // required.
  EXPECT_GT(checked, 2000);
}

// ---- departures and the remaining operations ----

TEST(JSValue, NumericReadingRefusesWhatECMAScriptReadsAsZero) {
  struct row {
    // nullopt stands for undefined, which is distinct from Fact(nullptr), the null value.
    std::optional<Fact> v;
    std::optional<double> want;
  };
  // The list [5] is refused here although toNumber reads it as 5, while " 0x10 " shows that
  // surrounding space and hexadecimal are accepted.
  const row rows[] = {
      {Fact(nullptr), std::nullopt},
      {std::nullopt, std::nullopt},
      {Fact(""), std::nullopt},
      {Fact(" \u00a0\t"), std::nullopt},
      {Fact("150"), 150},
      {Fact(" 0x10 "), 16},
      {Fact("Infinity"), std::nullopt},
      {Fact("abc"), std::nullopt},
      {Fact(true), 1},
      {Fact(false), 0},
      {Fact(int64_t{-3}), -3},
      {Fact(2.5), 2.5},
      {Fact(std::numeric_limits<double>::infinity()), std::nullopt},
      {Fact(std::nan("")), std::nullopt},
      {parse("[5]"), std::nullopt},
      {parse("{}"), std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(numeric(ptr(r.v)), r.want) << (r.v ? jsString(&*r.v) : "undefined");
}

TEST(JSValue, StrictEqualityComparesListsDeeplyAndNumbersByValue) {
  Fact one = Fact(int64_t{1}), oneFloat = Fact(1.0), oneText = Fact("1");
  EXPECT_TRUE(strictEqual(&one, &oneFloat));
  EXPECT_FALSE(strictEqual(&oneText, &one));
  // The inner objects are equal by content because comparing two lists goes through deepEqual,
  // although two objects passed to strictEqual directly are not equal, as o1 and o2 show.
  Fact a = parse(R"([1, "x", [null, {"k": 2}]])"), b = parse(R"([1.0, "x", [null, {"k": 2}]])");
  EXPECT_TRUE(strictEqual(&a, &b));
  Fact c = parse(R"([1, "x", [null, {"k": 3}]])");
  EXPECT_FALSE(strictEqual(&a, &c));
  Fact o1 = parse(R"({"a": 1})"), o2 = parse(R"({"a": 1})");
  EXPECT_FALSE(strictEqual(&o1, &o2));
  EXPECT_TRUE(deepEqual(&o1, &o2));
  // Every member of o1 is also in o3, so only the size check tells them apart.
  Fact o3 = parse(R"({"a": 1, "b": 2})");
  EXPECT_FALSE(deepEqual(&o1, &o3));
  EXPECT_FALSE(strictEqual(nullptr, nullptr));
  Fact list = parse("[1]");
  EXPECT_FALSE(strictEqual(&list, &one));  // no coercion of a list to its element
}

TEST(JSValue, StringOfNumbersNeverUsesAnExponent) {
  // 1e-7 and 1e21 are values ECMAScript itself would print with an exponent.
  const std::pair<double, std::string> rows[] = {
      {5, "5"},
      {0.25, "0.25"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.5e-10, "-0.00000000015"},
      {1.5e300, "15" + std::string(299, '0')},
      {-0.0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [d, want] : rows) {
    Fact f(d);
    EXPECT_EQ(jsString(&f), want) << d;
  }
  // 2^53 + 1 has no exact double, so this passes only if the integer is printed without a
  // conversion to floating point.
  Fact big(int64_t{9007199254740993});
  EXPECT_EQ(jsString(&big), "9007199254740993");
  Fact list = parse("[1, null, true]");
  EXPECT_EQ(jsString(&list), "1,,true");
}

TEST(JSValue, NumberOfAListReadsItsOnlyElement) {
  // The lists are read through their String(): " 42 " is trimmed to 42, "1,2" is not a number, and
  // the empty text gives 0.
  Fact one = parse(R"([" 42 "])"), two = parse("[1, 2]"), empty = parse("[]");
  EXPECT_EQ(toNumber(&one), 42);
  EXPECT_TRUE(std::isnan(toNumber(&two)));
  EXPECT_EQ(toNumber(&empty), 0);
}

TEST(JSValue, Includes) {
  struct row {
    // Both are JSON texts, so "3" in C++ quotes is the number 3, while a text operand carries
    // quotes of its own.
    std::string_view value, operand;
    bool ignoreCase, want;
  };
  const row rows[] = {
      {R"(["PowerShell"])", R"("powershell")", true, true},
      {R"(["PowerShell.exe"])", R"("powershell")", true, false},  // equality, not containment
      {R"(["PowerShell"])", R"("powershell")", false, false},
      {R"(["a", 3])", "3", false, true},
      {R"(["a", 3])", R"("3")", false, false},
      {R"(["a", 3])", R"("3")", true, true},  // String() forms
      {R"([[1, 2]])", "[1, 2]", false, true},
      {R"("cmd.exe /c whoami")", R"("/c")", false, true},
      {R"("cmd.exe /c whoami")", R"("WHOAMI")", false, false},
      {R"("cmd.exe /c whoami")", R"("WHOAMI")", true, true},
      {R"("ÉCOLE")", R"("école")", true, true},
      {R"("abc")", R"("")", false, true},
      {R"("version 12")", "12", false, true},
      {R"("null")", "null", false, true},
      {"12", "1", false, false},
      {R"({"a": 1})", R"("a")", false, false},
      {"null", R"("")", false, false},
  };
  for (const auto& r : rows) {
    Fact v = parse(r.value), e = parse(r.operand);
    EXPECT_EQ(includes(&v, &e, r.ignoreCase), r.want) << r.value << " includes " << r.operand << " ci=" << r.ignoreCase;
  }
  // A value that does not exist, unlike the null in the last row, reaches includes as a null
  // pointer.
  Fact e = parse(R"("x")");
  EXPECT_FALSE(includes(nullptr, &e, false));
}

TEST(JSValue, EvidenceValueShortensListsObjectsAndTexts) {
  // Items past the sixth are dropped with no mark that anything is missing.
  Fact ten = parse(R"(["a0","a1","a2","a3","a4","a5","a6","a7","a8","a9"])");
  EXPECT_EQ(evidenceValue(&ten).get()->asString(), "a0, a1, a2, a3, a4, a5");

  // Each item is cut from 100 to 60 characters; five of them with four separators make 308, so the
  // limit of 240 on the joined text applies as well.
  Fact longItems = Fact::texts({std::string(100, 'x'), std::string(100, 'y'), std::string(100, 'z'),
                                std::string(100, 'w'), std::string(100, 'v')});
  std::string shown = evidenceValue(&longItems).get()->asString();
  EXPECT_EQ(shown.size(), 240u);  // five items of 60 joined would be 248
  EXPECT_TRUE(shown.starts_with(std::string(60, 'x') + ", " + std::string(60, 'y')));

  Fact object = parse(R"({"a": 1})");
  EXPECT_EQ(evidenceValue(&object).get()->asString(), "[objeto]");

  // 159 units of text then an emoji: the emoji starts before unit 160 and stays whole.
  Fact text(std::string(159, 'a') + "\U0001F600" + "tail");
  EXPECT_EQ(evidenceValue(&text).get()->asString(), std::string(159, 'a') + "\U0001F600");

  // A null fact stays a value that reads as null, while a null pointer stays undefined.
  Fact number(2.5), null(nullptr);
  EXPECT_EQ(*evidenceValue(&number).get(), number);
  EXPECT_TRUE(evidenceValue(&null).get()->isNull());
  EXPECT_TRUE(evidenceValue(nullptr).isUndefined());
}

class FormatEvidence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initBuiltinPatterns(); }
  // Built anew for each test. Sections 2 and 3 have an empty name and no name at all, the two ways
  // a section that exists can lack a label.
  Fact facts = parse(R"({
    "file": {"size": 123},
    "pe": {"sections": [{"name": ".text"}, {"name": ".rdata"}, {"name": ""}, {"index": 3}]},
    "elf": {"sections": [{"name": ".init"}]},
    "macho": {"segments": [{"name": "__TEXT"}]}
  })");
};

TEST_F(FormatEvidence, LabelsSectionsAndStripsRootPrefix) {
  // Each entry owns its value, so nothing refers to the lambda's parameters once it returns; at(0)
  // throws if no line was made.
  auto line = [&](std::string path, Fact value) {
    return formatEvidence(facts, {{std::move(path), jsValue::own(std::move(value))}}).at(0);
  };
  EXPECT_EQ(line("pe.sections[1].rwx", true), "sección .rdata: pe.sections[1].rwx = true");
  EXPECT_EQ(line("pe.sections[2].rwx", true), "pe.sections[2].rwx = true");  // empty name
  EXPECT_EQ(line("pe.sections[3].rwx", true), "pe.sections[3].rwx = true");  // no name
  EXPECT_EQ(line("pe.sections[9].rwx", true), "pe.sections[9].rwx = true");  // no such section
  // Twenty nines exceed the 64-bit range, so the index cannot be read and the line goes out
  // without a label.
  EXPECT_EQ(line("pe.sections[99999999999999999999].rwx", true), "pe.sections[99999999999999999999].rwx = true");
  EXPECT_EQ(line("elf.sections[0].rwx", true), "sección .init: elf.sections[0].rwx = true");
  EXPECT_EQ(line("macho.segments[0].rwx", true), "sección __TEXT: macho.segments[0].rwx = true");
  EXPECT_EQ(line("$root.file.size", int64_t{123}), "file.size = 123");
  // Only the exact prefix "$root." is removed; "$." stays.
  EXPECT_EQ(line("$.file.size", int64_t{123}), "$.file.size = 123");
  // The home directory becomes "~", which shows that the line went through redaction.
  EXPECT_EQ(line("file.path", "/Users/alice/evil.exe"), "file.path = ~/evil.exe");
  EXPECT_EQ(formatEvidence(facts, {{"pe.missing", jsValue()}}), std::vector<std::string>{"pe.missing = undefined"});
}

TEST_F(FormatEvidence, KeepsOnlyTheFirstFiveEntries) {
  std::vector<evidence> entries;
  for (int i = 0; i < 12; ++i) entries.push_back({"f" + std::to_string(i), jsValue::own(Fact(int64_t{i}))});
  EXPECT_THAT(formatEvidence(facts, entries), ElementsAre("f0 = 0", "f1 = 1", "f2 = 2", "f3 = 3", "f4 = 4"));
}

TEST(JSValue, FactFromJSONReadsNumbersAsFloatsAndKeepsTheLastOfRepeatedKeys) {
  // The second "a" comes after "b" yet must land in the first place, replacing 1 with the list.
  // The value of "b" is too large for a 64-bit integer and is read as the nearest double.
  Fact f = parse(R"({"a": 1, "b": 12345678901234567890123, "a": [2, "x"]})");
  ASSERT_TRUE(f.isObject());
  ASSERT_EQ(f.asObject().size(), 2u);
  EXPECT_EQ(f.asObject()[0].first, "a");
  EXPECT_EQ(*f.get("a"), parse(R"([2.0, "x"])"));
  EXPECT_TRUE(f.get("b")->isDouble());
  EXPECT_EQ(f.get("b")->asDouble(), 12345678901234567890123.0);
}

}  // namespace
}  // namespace engine
