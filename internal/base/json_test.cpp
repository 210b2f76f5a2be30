/*
 * Checks the JSON writer and reader against exact texts and against Python's json module. Inner
 * and Doc list their keys in json_fields, which Marshal writes in declared order and Unmarshal
 * matches against the keys it reads. The write tests compare whole output strings, so a change in
 * spacing, key order or number spelling fails them. The read tests look at the filled fields, at
 * refusals and at the difference between null, absent and empty.
 */
#include "internal/base/json.h"

#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/tools.h"

namespace base::json {
namespace {

// A zero Count is left out, so Inner{"x", 0} is written as {"name":"x"}.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  static constexpr auto json_fields() {
    return fields(field("name", &Inner::Name), field("count", &Inner::Count, kOmitEmpty));
  }
};

// Mixes plain and kOmitEmpty fields of similar types, so one record shows both treatments: an
// unset Tags is written as null while an unset Extra disappears.
struct Doc {
  std::string Title;
  Slice<std::string> Tags;
  Slice<std::string> Extra;
  std::optional<bool> Enabled;
  Map<std::string> Labels;
  Raw Args;
  Time When;
  std::vector<Inner> Items;
  std::optional<Inner> Maybe;
  double Ratio = 0;
  uint64_t Big = 0;
  static constexpr auto json_fields() {
    return fields(field("title", &Doc::Title), field("tags", &Doc::Tags), field("extra", &Doc::Extra, kOmitEmpty),
                  field("enabled", &Doc::Enabled, kOmitEmpty), field("labels", &Doc::Labels), field("args", &Doc::Args),
                  field("when", &Doc::When), field("items", &Doc::Items), field("maybe", &Doc::Maybe, kOmitEmpty),
                  field("ratio", &Doc::Ratio, kOmitEmpty), field("big", &Doc::Big, kOmitEmpty));
  }
};

// Runs the system's Python with a script that reads stdin; returns its stdout.
std::string Python(const std::string& script, const std::string& input) {
  // A failed run is recorded without ending the test, so the caller still compares whatever output
  // came back.
  auto run = base::testing::RunTool({"/usr/bin/python3", "-c", script}, input);
  EXPECT_THAT(run.status, base::testing::IsOk()) << run.err;
  return run.out;
}

TEST(JsonWrite, ZeroRecordSpellsNullsAndOmissions) {
  Doc d;
  // An unset Slice, Map or Raw is spelled null, but a std::vector has no unset state and is
  // spelled [].
  EXPECT_EQ(Marshal(d), R"({"title":"","tags":null,"labels":null,"args":null,"when":"0001-01-01T00:00:00Z","items":[]})");
}

TEST(JsonWrite, MadeButEmptyListsAndOptionalFalse) {
  Doc d;
  // MakeEmpty moves the list from unset to present without elements, which changes its spelling
  // from null to [].
  d.Tags.MakeEmpty();
  d.Extra.MakeEmpty();  // omitted when empty, made or not
  d.Enabled = false;    // present false is written
  // Given b first, yet expected a first: labels are written in key order.
  d.Labels = {{"b", "2"}, {"a", "1"}};
  // Raw text loses its spaces but keeps its number spellings, so 1.50 must not become 1.5, nor 2e3
  // become 2000.
  d.Args.text = R"({"z": 1, "a": [1.50, 2e3]})";
  d.Maybe = Inner{"x", 0};
  d.Ratio = 1e21;
  // The largest uint64_t; passing it through int64_t or double would change the digits.
  d.Big = 18446744073709551615u;
  EXPECT_EQ(Marshal(d),
            R"({"title":"","tags":[],"enabled":false,"labels":{"a":"1","b":"2"},"args":{"z":1,"a":[1.50,2e3]},)"
            R"("when":"0001-01-01T00:00:00Z","items":[],"maybe":{"name":"x"},"ratio":1e+21,"big":18446744073709551615})");
}

TEST(JsonWrite, StringEscapesAsGoDoes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"é€😀", "\"é€😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff", R"("a\ufffd")"},
      {"\xc3\x28", R"("\ufffd(")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xf0\x90\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
}

TEST(JsonWrite, FloatsAsGoDoes) {
  // The cases sit on both sides of each change of notation: 1e20 is written out in full but 1e21
  // takes an exponent, and 0.000001 stays decimal but 1e-7 does not. Exponents carry no padding
  // zero.
  struct Case {
    double in;
    std::string out;
  } cases[] = {{0, "0"}, {1, "1"}, {0.1, "0.1"}, {-2.5, "-2.5"}, {1e20, "100000000000000000000"},
               {1e21, "1e+21"}, {1e-6, "0.000001"}, {1e-7, "1e-7"}, {123456789.125, "123456789.125"},
               {5e-324, "5e-324"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
}

TEST(JsonWrite, IndentedLikeGo) {
  Inner in{"a", 2};
  std::vector<Inner> list{in};
  EXPECT_EQ(MarshalIndent(list), "[\n  {\n    \"name\": \"a\",\n    \"count\": 2\n  }\n]");
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(MarshalIndent(std::vector<int>{}), "[]");
  EXPECT_EQ(MarshalIndent(std::map<std::string, int>{}), "{}");
}

TEST(JsonRead, KeysExactFirstThenWithoutCase) {
  Doc d;
  // Without strict, the unknown key's nested value must be skipped as a whole for ENABLED after it
  // to be read.
  ASSERT_TRUE(Unmarshal(R"({"TITLE":"upper","Tags":["x"],"unknown":{"deep":[1,2]},"ENABLED":true})", d));
  EXPECT_EQ(d.Title, "upper");
  EXPECT_THAT(d.Tags, ::testing::ElementsAre("x"));
  EXPECT_EQ(d.Enabled, std::optional<bool>(true));

  // The keys differ only in case and the lowercase one is declared first, so "Name" reaches Upper
  // only if an exact match beats declaration order.
  struct Two {
    std::string Lower, Upper;
    static constexpr auto json_fields() { return fields(field("name", &Two::Lower), field("Name", &Two::Upper)); }
  };
  Two t;
  ASSERT_TRUE(Unmarshal(R"({"Name":"exact","NAME":"folded"})", t));
  EXPECT_EQ(t.Upper, "exact");
  EXPECT_EQ(t.Lower, "folded");  // the first field that matches without case

  // Go folds with Unicode simple folding: the Kelvin sign is a k, the long s an s.
  struct Keys {
    std::string Kind, Source;
    static constexpr auto json_fields() { return fields(field("kind", &Keys::Kind), field("source", &Keys::Source)); }
  };
  Keys k;
  ASSERT_TRUE(Unmarshal(R"({"\u212aIND":"kelvin","\u017fource":"long s"})", k));
  EXPECT_EQ(k.Kind, "kelvin");
  EXPECT_EQ(k.Source, "long s");
  // Near misses stay unmatched: a shorter key, a longer one, the Kelvin sign alone, and a sharp s,
  // which simple folding does not turn into an s.
  Keys none;
  ASSERT_TRUE(Unmarshal(R"({"kin":"x","kindd":"y","\u212a":"z","\u00dfource":"w"})", none));
  EXPECT_EQ(none.Kind, "");
  EXPECT_EQ(none.Source, "");
}

TEST(JsonRead, StrictRefusesUnknownKeys) {
  Inner in;
  EXPECT_TRUE(Unmarshal(R"({"name":"a","other":1})", in));
  // The same text was accepted just above, so strict alone causes the refusal.
  auto s = Unmarshal(R"({"name":"a","other":1})", in, {.strict = true});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), R"(json: unknown field "other")");
}

TEST(JsonRead, IntegersRefuseFractionsAndOverflow) {
  // The spelling decides, not the value: 1.0 and 1e2 are whole numbers and still refused. The last
  // case is INT64_MAX plus one.
  for (const char* bad : {R"({"count":1.5})", R"({"count":1.0})", R"({"count":1e2})", R"({"count":"1"})",
                          R"({"count":9223372036854775808})"}) {
    Inner in;
    EXPECT_FALSE(Unmarshal(bad, in)) << bad;
  }
  Inner in;
  // The magnitude 9223372036854775808 does not fit a positive int64_t, so the sign has to be
  // considered before the range is judged.
  ASSERT_TRUE(Unmarshal(R"({"count":-9223372036854775808})", in));
  EXPECT_EQ(in.Count, INT64_MIN);
}

// As Go's reader: a number too close to zero for a double reads as zero, one
// too large is refused.
TEST(JsonRead, FloatsBeyondRange) {
  // The exponent alone does not settle the range: -0.001e312 is -1e309, past the largest double
  // near 1.8e308. -2e-324 lies below half the smallest double and rounds to negative zero. The
  // last exponent does not even fit 64 bits.
  struct Case {
    const char* text;
    bool ok;
    double want;
  } cases[] = {
      {R"({"ratio":1e-400})", true, 0},
      {R"({"ratio":-2e-324})", true, -0.0},
      {R"({"ratio":0.5e-330})", true, 0},
      {R"({"ratio":5e-324})", true, 5e-324},
      {R"({"ratio":1e400})", false, 0},
      {R"({"ratio":-0.001e312})", false, 0},
      {R"({"ratio":1e-99999999999999999999})", true, 0},
  };
  for (const auto& c : cases) {
    Doc d;
    // A nonzero start shows that a zero was stored, not merely left in place.
    d.Ratio = 7;
    auto s = Unmarshal(c.text, d);
    EXPECT_EQ(s.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d.Ratio, c.want) << c.text;
      // 0.0 and -0.0 compare equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(d.Ratio), std::signbit(c.want)) << c.text;
    }
  }
}

TEST(JsonRead, NullAndAbsentKeepStates) {
  Doc d;
  ASSERT_TRUE(Unmarshal(R"({"tags":[],"extra":null,"enabled":null,"args":null,"when":"2024-02-29T23:59:59.5+02:00"})", d));
  EXPECT_FALSE(d.Tags.IsNil());
  EXPECT_TRUE(d.Extra.IsNil());
  EXPECT_FALSE(d.Enabled.has_value());
  // Raw keeps null as the text "null", whereas the optional Enabled becomes empty.
  EXPECT_EQ(d.Args.text, std::optional<std::string>("null"));
  EXPECT_EQ(d.When.Format(), "2024-02-29T23:59:59.5+02:00");
  // Writing back keeps the states apart: tags stays [], the absent labels is null, and the null
  // extra and enabled are omitted.
  EXPECT_EQ(Marshal(d),
            R"({"title":"","tags":[],"labels":null,"args":null,"when":"2024-02-29T23:59:59.5+02:00","items":[]})");
}

TEST(JsonRead, RefusesBrokenDocuments) {
  Inner in;
  for (const char* bad : {"", "{", R"({"name":})", R"({"name":"a"} x)", "[1,]", R"({"name":"\ud800"x})"}) {
    EXPECT_FALSE(Unmarshal(bad, in)) << bad;
  }
  Doc d;
  // 2024 is a leap year, so February 29 exists but February 30 does not.
  EXPECT_FALSE(Unmarshal(R"({"when":"2024-02-30T00:00:00Z"})", d));
  // The brackets balance, so only a limit on nesting depth can refuse this text.
  std::string deep(20000, '[');
  EXPECT_FALSE(Parse(deep + std::string(20000, ']')));
}

// The end of the first value, as a streaming decoder reads it; the rest of
// the text is never looked at.
TEST(JsonFirstValue, EndsWhereTheFirstValueEnds) {
  struct Case {
    std::string text;
    size_t end;
  };
  // The end counts bytes from the start of the text, leading space included: in the second case
  // one space and the six bytes of the string give 7. A brace inside a string does not close the
  // object. Unfinished or blank text is returned whole.
  const Case cases[] = {
      {R"({"a":[1,{"b":"}"}]} x)", 19}, {R"( "s\"q" x)", 7}, {"null}", 4}, {"true,", 4},
      {"-1.5e3 x", 6},                    {"{\"a\":", 5},     {"", 0},       {"  ", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstValue(c.text), c.text.substr(0, c.end)) << c.text;
}

// Python's json module must read what we write as we meant it: key order,
// nulls, empty lists, escapes.
TEST(JsonOracle, PythonReadsOurDocuments) {
  Doc d;
  d.Title = "<tab>\t\"q\" é \xe2\x80\xa8";
  d.Tags = {"a", "b"};
  d.Labels = {{"z", "1"}, {"a", "2"}};
  d.Args.text = R"({"k":[true,null]})";
  d.When = *Time::Parse("2023-05-06T07:08:09.000000123Z");
  // The hook makes Python return each object as a list of key and value pairs, which exposes the
  // order in which keys were written; ensure_ascii makes every non-ASCII character visible as an
  // escape.
  std::string script =
      "import json,sys; d=json.load(sys.stdin, object_pairs_hook=list); "
      "print(json.dumps(d, ensure_ascii=True))";
  EXPECT_EQ(Python(script, Marshal(d)),
            R"([["title", "<tab>\t\"q\" \u00e9 \u2028"], ["tags", ["a", "b"]], ["labels", [["a", "2"], ["z", "1"]]], )"
            R"(["args", [["k", [true, null]]]], ["when", "2023-05-06T07:08:09.000000123Z"], ["items", []]])"
            "\n");
}

TEST(JsonOracle, WeReadWhatPythonWrites) {
  std::string script =
      "import json; print(json.dumps({\"Title\": \"\\u00e9\\ud83d\\ude00<\", \"TAGS\": [], \"ignored\": {\"x\": [1, 2.5]}, "
      "\"items\": [{\"NAME\": \"n\", \"count\": 7}], \"ratio\": 0.1}))";
  Doc d;
  ASSERT_TRUE(Unmarshal(Python(script, ""), d));
  EXPECT_EQ(d.Title, "é😀<");
  EXPECT_FALSE(d.Tags.IsNil());
  ASSERT_EQ(d.Items.size(), 1u);
  EXPECT_EQ(d.Items[0].Name, "n");
  EXPECT_EQ(d.Items[0].Count, 7);
  EXPECT_EQ(d.Ratio, 0.1);
}

// The second b replaces 1 with 4, and sorting applies to the inner table as well.
TEST(JsonValue, TablesSortedAndLastDuplicateWins) {
  auto v = Parse(R"({"b":1,"a":{"d":2,"c":3},"b":4})");
  ASSERT_TRUE(v);
  Writer w;
  w.WriteValue(*v);
  EXPECT_EQ(w.Take(), R"({"a":{"c":3,"d":2},"b":4})");
}

}  // namespace
}  // namespace base::json
