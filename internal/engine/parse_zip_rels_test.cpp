/*
 * Checks how scanRelationships picks targets out of relationship text and how quotedAttr reads one
 * attribute value. The scan tests build XML fragments as plain strings, pass them with two
 * distinctTexts lists and compare the lists in order. The lists accumulate over calls, so a test
 * that scans again for a fresh result empties external first. Spacing between elements matters as
 * much as their content, because it decides what a window of 200 units can reach.
 */
#include "internal/engine/parse_zip_rels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Target stands before TargetMode, so a window that starts at the marker alone would miss the
// element's own target.
std::string rel(const std::string& type, const std::string& target, const std::string& mode = "External") {
  return "<Relationship Id=\"r\" Type=\"" + type + "\" Target=\"" + target + "\" TargetMode=\"" + mode + "\"/>";
}

TEST(ScanRelationships, ListsEachExternalTargetOnceAndTemplatesApart) {
  // Elements set far apart, so that each window holds one element only.
  const std::string gap(200, ' ');
  std::string text = rel("hyperlink", "https://a.example/x") + gap + rel("hyperlink", "https://a.example/x") + gap +
                     rel("http://schemas/relationships/attachedTemplate", "https://t.example/t.dotm") + gap +
                     rel("image", "media/img.png", "Internal");
  distinctTexts external, templates;
  scanRelationships(text, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("https://a.example/x", "https://t.example/t.dotm"));
  EXPECT_THAT(templates.items(), ElementsAre("https://t.example/t.dotm"));
}

// The second scan meets the template again after a new hyperlink. Order is that of first
// appearance over both calls, so the template stays first and is not repeated.
TEST(ScanRelationships, TargetsStayDistinctAcrossParts) {
  // Both lists run across every relationship part of an archive.
  distinctTexts external, templates;
  const std::string part = rel("attachedTemplate", "https://t.example/t.dotm");
  scanRelationships(part, external, templates);
  scanRelationships(rel("hyperlink", "https://a.example/") + std::string(200, ' ') + part, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("https://t.example/t.dotm", "https://a.example/"));
  EXPECT_THAT(templates.items(), ElementsAre("https://t.example/t.dotm"));
}

TEST(ScanRelationships, MatchesAttributesWithoutRegardToCaseOrSpacing) {
  std::string text = "<r TYPE = \"x/TEMPLATE\" target\t=\n\"file:///c:/t.dot\" targetmode =  \"EXTERNAL\"/>";
  distinctTexts external, templates;
  scanRelationships(text, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("file:///c:/t.dot"));
  EXPECT_THAT(templates.items(), ElementsAre("file:///c:/t.dot"));
}

TEST(ScanRelationships, TheFirstTargetInTheWindowCountsEvenFromANeighbour) {
  // The window reaches 200 units back, into the previous element.
  std::string text = rel("styles", "styles.xml", "Internal") + rel("hyperlink", "https://b.example/");
  distinctTexts external, templates;
  scanRelationships(text, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("styles.xml"));

  // 200 units of padding push the neighbour out of the window.
  std::string apart =
      rel("styles", "styles.xml", "Internal") + std::string(200, ' ') + rel("hyperlink", "https://b.example/");
  // Assigning an empty object clears the list and its membership set together; otherwise
  // styles.xml would remain from the scan above.
  external = {};
  scanRelationships(apart, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("https://b.example/"));
}

TEST(ScanRelationships, SkipsEmptyAndOverlongTargetsForTheNextOne) {
  std::string text = "<r Target=\"\" Target=\"" + std::string(1025, 'a') +
                     "\" Target=\"https://c.example/\" TargetMode=\"External\"/>";
  distinctTexts external, templates;
  scanRelationships(text, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("https://c.example/"));

  // At 1,025 units the value is one over the limit, and no other target follows, so nothing is
  // listed although the marker is present.
  std::string onlyLong = "<r Target=\"" + std::string(1025, 'a') + "\" TargetMode=\"External\"/>";
  external = {};
  scanRelationships(onlyLong, external, templates);
  EXPECT_THAT(external.items(), IsEmpty());
}

TEST(ScanRelationships, CountsUnitsOfUTF16) {
  // Each of these characters is one code point, two UTF-16 units, four bytes.
  auto emoji = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  };
  const std::string before = "Target=\"antes\"";  // 14 units
  const std::string after = "TargetMode=\"External\" Target=\"después\"";
  distinctTexts external, templates;
  // The marker 200 units after the first Target: the window starts on it.
  scanRelationships(before + emoji(93) + after, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("antes"));
  // 201 units: the window starts one unit past it.
  external = {};
  // The window now begins at "arget=", which no longer matches, so the target after the marker is
  // taken. Counting code points would give 108 and still find the first one.
  scanRelationships(before + emoji(93) + " " + after, external, templates);
  EXPECT_THAT(external.items(), ElementsAre("después"));
}

TEST(QuotedAttr, FindsTheValueAfterTheAttribute) {
  EXPECT_EQ(quotedAttr(u"Target", u"x Target=\"a\""), u"a");
  // A value without its closing quote is no value.
  EXPECT_EQ(quotedAttr(u"Target", u"x Target=\"sin cierre"), std::nullopt);
  // "Target" also begins "TargetMode", but an equals sign must follow the name, with only white
  // space between.
  EXPECT_EQ(quotedAttr(u"Target", u"x TargetMode=\"External\""), std::nullopt);
}

}  // namespace
}  // namespace engine
