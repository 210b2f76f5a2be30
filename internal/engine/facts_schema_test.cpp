#include "internal/engine/facts_schema.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace engine {
namespace {

TEST(FactsSchemaTest, TextHasTheDocumentedShape) {
  std::string_view text = factsSchemaText();
  EXPECT_EQ(text.size(), 5750u);
  EXPECT_EQ(text.front(), '\n');
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37);
  EXPECT_EQ(text.find("  "), std::string_view::npos);
  EXPECT_EQ(text.find(" \n"), std::string_view::npos);
}

TEST(FactsSchemaTest, ParsedGroupsHold483Keys) {
  const auto& groups = factsSchema();
  ASSERT_EQ(groups.size(), 36u);
  size_t keys = 0;
  for (const auto& g : groups) keys += g.keys.size();
  EXPECT_EQ(keys, 483u);
  EXPECT_EQ(groups.front().name, "file");
  EXPECT_EQ(groups.front().keys.front(), "path");
  EXPECT_EQ(groups.front().keys.back(), "truncated");
  EXPECT_EQ(groups[25].name, "ooxml");
  EXPECT_EQ(groups.back().name, "script.indicators[]");
  EXPECT_EQ(groups.back().keys, (std::vector<std::string>{"id", "severity", "count", "matches"}));
}

TEST(FactsSchemaTest, PathSetHoldsGroupsAndGroupKeys) {
  for (std::string_view known : {"pe", "pe.sections", "pe.sections[]", "pe.sections[].entropy",
                                 "macho.segments[].sections[].entropy", "pdf.decompressed.indicators.eval",
                                 "strings.suspiciousFamilies[].matches", "heuristics.parseIncomplete",
                                 "script.indicators"})
    EXPECT_TRUE(isFactPath(known)) << known;
  for (std::string_view unknown : {"", "pe.", "pe.sections[].bogus", "pe.sections.entropy", "file.path.length",
                                   "sections[]", "pe.overlay[]"})
    EXPECT_FALSE(isFactPath(unknown)) << unknown;
}

}  // namespace
}  // namespace engine
