/*
 * Feeds buildHeuristics small hand-made groups and checks the flags and counts it derives, along
 * with the three reading rules beneath it. Tests reach it through build, which always passes the
 * same path group and an embedded group whose counts are zero unless a PE count is given, so each
 * test spells out just the inputs it varies. The parsers argument is an object from format key to
 * group; a key left out, a null group and a group without ok are different cases, and the tests
 * keep them apart. Booleans are read back with flag, other values straight from the result.
 */
#include "internal/engine/heuristics.h"

#include <gtest/gtest.h>

#include "internal/engine/facts_schema.h"

namespace engine {
namespace {

Fact group(std::initializer_list<FactMember> members) { return Fact(FactObject(members)); }

// Builds the same object as group; the second name marks the outer level, keyed by format, so
// nested initializers stay readable.
Fact table(std::initializer_list<FactMember> members) { return Fact(FactObject(members)); }

// The two true flags let EmptyTable see path values arrive in the result unchanged.
Fact pathGroup() {
  return group({{"doubleExtension", true},
                {"extensionMismatch", false},
                {"inUserWritableDirectory", true},
                {"inTempDirectory", false}});
}

Fact embedded(int64_t pe = 0) { return group({{"pe", pe}, {"elf", 0}, {"macho", 0}, {"zip", 0}, {"pdf", 0}}); }

// The order differs from buildHeuristics: the PE count and type come last, so a test that sets
// them must fill in the ids, urls and domains before them.
Fact build(const Fact& parsers, std::vector<std::string> ids = {}, std::vector<std::string> urls = {},
           std::vector<std::string> domains = {}, int64_t embeddedPE = 0, std::string_view type = "unknown") {
  return buildHeuristics(parsers, pathGroup(), embedded(embeddedPE), ids, type, urls, domains);
}

// The pointer from get is dereferenced unchecked, so key must be one that the heuristics group
// holds.
bool flag(const Fact& h, std::string_view key) { return h.get(key)->asBool(); }

TEST(ReadingRulesTest, TruthIntegerNumber) {
  Fact text("x"), empty(""), zero(int64_t{0}), half(0.5), list = Fact::list(), null;
  EXPECT_TRUE(factTruth(&text));
  EXPECT_FALSE(factTruth(&empty));
  EXPECT_FALSE(factTruth(&zero));
  EXPECT_TRUE(factTruth(&half));
  // The list is empty but present, which is enough for true; an empty text, by contrast, reads as
  // false.
  EXPECT_TRUE(factTruth(&list));
  // A default-constructed Fact is a null value, while nullptr below stands for a missing key; both
  // must read as false.
  EXPECT_FALSE(factTruth(&null));
  EXPECT_FALSE(factTruth(nullptr));
  Fact three(int64_t{3});
  EXPECT_EQ(factInteger(&three), 3);
  EXPECT_EQ(factInteger(&half), 0);  // decimals are no integers
  EXPECT_EQ(factNumber(&half), 0.5);
  EXPECT_EQ(factNumber(&text), 0);
}

TEST(BuildHeuristicsTest, KeysFollowTheSchemaLine) {
  Fact h = build(Fact::object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : h.asObject()) keys.push_back(k);
  for (const schemaGroup& g : factsSchema()) {
    if (g.name == "heuristics") {
      // Vector equality compares order as well as names, so a key added to buildHeuristics needs
      // the same position in the schema. The parsers object is empty here, so the keys must be
      // there whichever parsers ran.
      EXPECT_EQ(keys, g.keys);
    }
  }
}

TEST(BuildHeuristicsTest, EmptyTable) {
  Fact h = build(Fact::object(), {}, {}, {}, 0, "script");
  EXPECT_FALSE(flag(h, "packed"));
  // Nothing in an empty table says signed, so unsigned comes out true even for a script.
  EXPECT_TRUE(flag(h, "unsigned"));
  EXPECT_FALSE(flag(h, "parseIncomplete"));
  EXPECT_EQ(h.get("externalRelationships")->asList().size(), 0u);
  EXPECT_EQ(h.get("type")->asString(), "script");
  EXPECT_TRUE(flag(h, "doubleExtension"));
  EXPECT_TRUE(flag(h, "inUserWritableDirectory"));
}

TEST(BuildHeuristicsTest, Thresholds) {
  auto script = [](double score) { return table({{"script", group({{"ok", true}, {"obfuscationScore", score}})}}); };
  // The bounds are inclusive: 0.6 and 7.2 set their flags, 0.59 and 7.19 do not.
  EXPECT_TRUE(flag(build(script(0.6)), "packed"));
  EXPECT_FALSE(flag(build(script(0.59)), "packed"));
  auto macho = [](double entropy) {
    return table({{"macho", group({{"ok", true}, {"textSectionEntropy", entropy}})}});
  };
  EXPECT_TRUE(flag(build(macho(7.2)), "highEntropyExecutable"));
  EXPECT_FALSE(flag(build(macho(7.19)), "highEntropyExecutable"));
  EXPECT_FALSE(flag(build(Fact::object(), {}, std::vector<std::string>(19, "u")), "manyUrls"));
  // Twenty copies of one text reach the bound, so the count is of list entries, not of distinct
  // URLs.
  EXPECT_TRUE(flag(build(Fact::object(), {}, std::vector<std::string>(20, "u")), "manyUrls"));
}

TEST(BuildHeuristicsTest, ParserGroups) {
  Fact pe = group({{"ok", true},
                   {"isExe", true},
                   {"isDll", false},
                   {"isDotNet", true},
                   {"signed", true},
                   {"rwxSectionCount", 2},
                   {"packer", group({{"suspected", true}})}});
  Fact elf = group({{"ok", false}, {"type", 3}, {"rwxSectionCount", 1}, {"rwxSegmentCount", 1}});
  Fact h = build(table({{"pe", pe}, {"elf", elf}}));
  EXPECT_TRUE(flag(h, "packed"));
  EXPECT_TRUE(flag(h, "executable"));
  EXPECT_TRUE(flag(h, "dotNet"));
  EXPECT_FALSE(flag(h, "dll"));
  EXPECT_FALSE(flag(h, "unsigned"));
  // 2 from the pe sections, 1 from the elf sections and 1 from the elf segments. The elf counts
  // are added although that group's ok is false.
  EXPECT_EQ(h.get("rwxCount")->asInt(), 4);
  // One group that is not ok is enough, even beside a pe group that is.
  EXPECT_TRUE(flag(h, "parseIncomplete"));

  // A packer value that is no object does not count.
  EXPECT_FALSE(flag(build(table({{"pe", group({{"ok", true}, {"packer", true}})}})), "packed"));
  // An elf group of a relocatable object is not executable.
  EXPECT_FALSE(flag(build(table({{"elf", group({{"ok", true}, {"type", 1}})}})), "executable"));
}

TEST(BuildHeuristicsTest, FailedParserAndGroupsThatNeverCount) {
  // A null group differs from one with ok false: it does not mark the parse incomplete, and it
  // gives no signature either, so unsigned stays true.
  Fact h = build(table({{"pe", Fact()}}), {}, {}, {}, 0, "pe");
  EXPECT_FALSE(flag(h, "parseIncomplete"));
  EXPECT_TRUE(flag(h, "unsigned"));
  // A false ok in pdf or script is ignored here, whereas the same value in zip below counts.
  EXPECT_FALSE(flag(build(table({{"pdf", group({{"ok", false}})}, {"script", group({{"ok", false}})}})),
                    "parseIncomplete"));
  EXPECT_TRUE(flag(build(table({{"zip", group({{"ok", false}})}})), "parseIncomplete"));
  EXPECT_TRUE(flag(build(table({{"tar", group({})}})), "parseIncomplete"));  // a missing ok is not ok
}

TEST(BuildHeuristicsTest, ZipAndContent) {
  Fact zip = group({{"ok", true},
                    {"macroCount", 1},
                    {"externalRelationships", Fact::texts({"http://a", "http://b"})},
                    {"embeddedExecutables", Fact::list()},
                    {"hasExecutableContent", false}});
  Fact h = build(table({{"zip", zip}}));
  EXPECT_TRUE(flag(h, "macro"));
  EXPECT_EQ(h.get("externalRelationshipCount")->asInt(), 2);
  EXPECT_EQ(*h.get("externalRelationships"), Fact::texts({"http://a", "http://b"}));
  // The empty embeddedExecutables list must not set the flag, although factTruth would read an
  // empty list as true.
  EXPECT_FALSE(flag(h, "executableContent"));
  EXPECT_TRUE(flag(build(Fact::object(), {}, {}, {}, 1), "executableContent"));
  // This pdf group has no ok member, yet its finding still counts.
  EXPECT_TRUE(flag(build(table({{"pdf", group({{"embeddedExecutable", true}})}})), "executableContent"));
  EXPECT_TRUE(flag(build(table({{"ole", group({{"ok", true}, {"macroStorage", true}})}})), "macro"));
}

TEST(BuildHeuristicsTest, StringsAndDomains) {
  Fact h = build(Fact::object(), {"injection", "anti-analysis"}, {}, {"example.com", "bad.XYZ"});
  EXPECT_TRUE(flag(h, "injectionStrings"));
  EXPECT_TRUE(flag(h, "antiAnalysisStrings"));
  EXPECT_FALSE(flag(h, "credentialStrings"));
  EXPECT_FALSE(flag(h, "ransomStrings"));
  // One matching domain among several suffices, and case is ignored: bad.XYZ matches.
  EXPECT_TRUE(flag(h, "suspiciousTld"));
  // The ending must be the whole last label: top as a first label and topx as a last one both fail
  // to match.
  EXPECT_FALSE(flag(build(Fact::object(), {}, {}, {"example.com", "top.example.org", "x.topx"}), "suspiciousTld"));
}

}  // namespace
}  // namespace engine
