/*
 * Checks the summary from two sides: a hand-built zip group fixes the key order, the counts and
 * the cut at ten targets, while a fixture document goes through parseZip first, so a key renamed
 * on only one side shows up as a failure.
 */
#include "internal/engine/parse_ooxml.h"

#include <gtest/gtest.h>

#include "internal/engine/inflate_testing.h"
#include "internal/engine/parse_zip.h"

namespace engine {
namespace {

TEST(OoxmlSummary, CountsEveryTargetAndListsTheFirstTen) {
  std::vector<std::string> targets, templates;
  // Twelve is over the limit of ten, so the count (12) and the listed targets (10) must differ
  // below.
  for (int i = 0; i < 12; ++i) targets.push_back("https://example.com/" + std::to_string(i));
  templates.push_back("https://example.com/t.dotm");
  Fact zip = Fact::object();
  zip.set("ooxmlKind", "word");
  zip.set("macroCount", 2);
  zip.set("externalRelationships", Fact::texts(targets));
  zip.set("externalTemplateRelationships", Fact::texts(templates));
  zip.set("embeddedExecutables", Fact::texts({"a.exe", "b.exe"}));

  Fact g = ooxmlSummary(zip);
  std::string keys;
  // Joining the keys as they are iterated makes the comparison cover their order as well as their
  // presence.
  for (const auto& [k, v] : g.asObject()) keys += (keys.empty() ? "" : " ") + k;
  EXPECT_EQ(keys,
            "kind macroCount macroModules externalRelationshipCount externalRelationships externalTemplateCount "
            "externalTemplates embeddedExecutableCount");
  EXPECT_EQ(*g.get("kind"), Fact("word"));
  EXPECT_EQ(*g.get("macroCount"), Fact(2));
  EXPECT_EQ(*g.get("macroModules"), Fact::list());
  EXPECT_EQ(*g.get("externalRelationshipCount"), Fact(12));
  EXPECT_EQ(*g.get("externalRelationships"),
            Fact::texts(std::vector<std::string>(targets.begin(), targets.begin() + 10)));
  EXPECT_EQ(*g.get("externalTemplateCount"), Fact(1));
  EXPECT_EQ(*g.get("externalTemplates"), Fact::texts(templates));
  EXPECT_EQ(*g.get("embeddedExecutableCount"), Fact(2));
}

// The expected target must survive parseZip's own reading of the archive before the summary sees
// it.
TEST(OoxmlSummary, OfARealDocument) {
  scanCtx ctx;
  zipParse zip = parseZip(ctx, testing::readFixture("zip/remote-template.docx"));
  Fact g = ooxmlSummary(zip.group);
  EXPECT_EQ(*g.get("kind"), Fact("word"));
  EXPECT_EQ(*g.get("macroCount"), Fact(0));
  EXPECT_EQ(*g.get("externalTemplates"), Fact::texts({"https://plantillas.example.net/t.dotm"}));
  EXPECT_EQ(*g.get("externalTemplateCount"), Fact(1));
}

}  // namespace
}  // namespace engine
