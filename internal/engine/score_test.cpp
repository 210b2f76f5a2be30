/*
 * Pins the numeric borders of scoring, merging, finalizing and the model rules with small
 * hand-made judgements. Most tests walk a table of inputs and expected results, and det and model
 * build the inputs with fixed filler for the fields that do not matter. Each function is called on
 * its own, so an expected score may lie below a floor that only finalizeJudgement would apply.
 */
#include "internal/engine/score.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace engine {
namespace {

using ::testing::ElementsAre;

// Title and tags are filler: scoring reads just severity and weight, and sorting just weight and
// ID.
Detection det(std::string id, std::string severity, int64_t weight, std::vector<std::string> evidence = {}) {
  return Detection{std::move(id), "t", std::move(severity), weight, std::move(evidence), {}};
}

std::vector<std::string> ids(const std::vector<Detection>& ds) {
  std::vector<std::string> out;
  for (const Detection& d : ds) out.push_back(d.ID);
  return out;
}

// The rows sit close to the limits. Critical 30 with high 20 gives 1 - 0.7 * 0.8 = 0.44, so 44 and
// still suspicious; critical 40 with high 10 gives 1 - 0.6 * 0.9 = 0.46, so 46 and malicious.
// "HIGH" earns no floor because severities are compared as exact text.
TEST(ScoreDetections, Examples) {
  struct Case {
    std::vector<std::pair<std::string, int64_t>> detections;
    int64_t score;
    std::string verdict;
  } cases[] = {
      {{}, 0, "clean"},
      {{{"medium", 45}}, 45, "suspicious"},
      {{{"high", 20}}, 32, "suspicious"},
      {{{"critical", 30}}, 40, "suspicious"},
      {{{"critical", 30}, {"high", 20}}, 44, "suspicious"},
      {{{"high", 30}, {"high", 25}}, 48, "malicious"},
      {{{"medium", 40}, {"medium", 40}}, 45, "suspicious"},
      {{{"low", 50}, {"low", 50}}, 45, "suspicious"},
      {{{"high", 60}, {"high", 60}}, 84, "malicious"},
      {{{"low", 20}}, 20, "clean"},
      // Weights are clamped to 1..100 and severities compared exactly.
      {{{"high", 100}}, 100, "malicious"},
      {{{"high", 250}}, 100, "malicious"},
      {{{"low", 0}}, 1, "clean"},
      {{{"low", -5}}, 1, "clean"},
      {{{"HIGH", 20}}, 20, "clean"},
      {{{"Critical", 35}}, 35, "suspicious"},
      {{{"critical", 40}, {"high", 10}}, 46, "malicious"},
  };
  for (const Case& c : cases) {
    std::vector<Detection> ds;
    // Distinct IDs keep the entries apart in a failure, though scoreDetections itself does not
    // look at IDs.
    for (size_t i = 0; i < c.detections.size(); ++i)
      ds.push_back(det("ID" + std::to_string(i), c.detections[i].first, c.detections[i].second));
    judgement j = scoreDetections(ds);
    EXPECT_EQ(j.score, c.score) << ::testing::PrintToString(c.detections);
    EXPECT_EQ(j.verdict, c.verdict) << ::testing::PrintToString(c.detections);
  }
}

// Z leads by weight although its letter is late; the three equal weights follow byte order, with
// digits before capitals and capitals before small letters.
TEST(SortDetections, WeightThenIdBytes) {
  std::vector<Detection> ds = {det("b", "low", 5), det("B", "low", 5), det("9", "low", 5), det("Z", "low", 7)};
  sortDetections(ds);
  EXPECT_THAT(ids(ds), ElementsAre("Z", "9", "B", "b"));
}

// The member's SVHE-A is dropped although it weighs 30 against the file's own 10, because a known
// ID wins over weight. SVHE-B keeps the label of the first member that brought it. The final order
// follows the weights 50, 25 and 10.
TEST(MergeFindings, LabelsNewDetectionsAndDropsKnownIds) {
  judgement file = scoreDetections({det("SVHE-A", "medium", 10, {"own"})});
  std::vector<finding> findings = {
      {"docs/a.exe", 48, "malicious", {det("SVHE-A", "high", 30, {"x"}), det("SVHE-B", "high", 25, {"l1", "l2"})}},
      {"other", 32, "suspicious", {det("SVHE-B", "high", 25, {"again"}), det("SVHE-C", "low", 50, {"c"})}},
  };
  mergeFindings(file, findings);
  EXPECT_THAT(ids(file.detections), ElementsAre("SVHE-C", "SVHE-B", "SVHE-A"));
  EXPECT_THAT(file.detections[1].Evidence, ElementsAre("miembro docs/a.exe: l1", "miembro docs/a.exe: l2"));
  EXPECT_THAT(file.detections[2].Evidence, ElementsAre("own"));
  EXPECT_THAT(file.detections[0].Evidence, ElementsAre("miembro other: c"));
  EXPECT_EQ(file.score, 48);
  EXPECT_EQ(file.verdict, "malicious");
}

// The name is shortened before the label is built, so the evidence after the colon survives in
// full however long the path is.
TEST(MergeFindings, LongMemberNameIsRedacted) {
  judgement file;
  mergeFindings(file, {{"/home/alice/" + std::string(200, 'x'), 40, "suspicious", {det("SVHE-A", "high", 30, {"e"})}}});
  const std::string& line = file.detections[0].Evidence[0];
  EXPECT_TRUE(line.starts_with("miembro ~/xxx")) << line;
  EXPECT_TRUE(line.ends_with("…: e")) << line;
}

// A member with a higher score but a lower verdict must not hide a malicious one.
TEST(MergeFindings, WorstVerdictAndHighestScoreCount) {
  judgement file;
  mergeFindings(file, {{"a", 44, "suspicious", {}}, {"b", 45, "malicious", {}}, {"c", 20, "clean", {}}});
  EXPECT_EQ(file.verdict, "malicious");
  EXPECT_EQ(file.score, 45);

  // The other direction: the file's own 84 and malicious must outlast a weaker member.
  judgement kept = scoreDetections({det("SVHE-A", "high", 60), det("SVHE-B", "high", 60)});
  mergeFindings(kept, {{"a", 40, "suspicious", {}}});
  EXPECT_EQ(kept.verdict, "malicious");
  EXPECT_EQ(kept.score, 84);
}

TEST(MergeFindings, NoFindingsKeepsScoreAndVerdict) {
  judgement file = scoreDetections({det("SVHE-A", "low", 20)});
  mergeFindings(file, {});
  EXPECT_EQ(file.score, 20);
  EXPECT_EQ(file.verdict, "clean");
}

// The floors depend on the verdict alone: suspicious rises from 5 to 30 even when incomplete,
// while the unknown made from clean keeps its 10.
TEST(FinalizeJudgement, CompletenessFloorsAndCap) {
  struct Case {
    std::string verdict;
    int64_t score;
    bool complete;
    std::string wantVerdict;
    int64_t wantScore;
  } cases[] = {
      {"clean", 10, false, "unknown", 10},  {"clean", 10, true, "clean", 10},
      {"suspicious", 5, false, "suspicious", 30}, {"malicious", 40, true, "malicious", 45},
      {"malicious", 90, false, "malicious", 90},
  };
  for (const Case& c : cases) {
    judgement j{{}, c.score, c.verdict};
    finalizeJudgement(j, c.complete);
    EXPECT_EQ(j.verdict, c.wantVerdict) << c.verdict;
    EXPECT_EQ(j.score, c.wantScore) << c.verdict;
  }

  // Weights i % 7 over 70 entries give ten of each value from 0 to 6. Sixty entries weigh at least
  // 1, which leaves four places for zeros: ID100, ID107, ID114 and ID121.
  std::vector<Detection> many;
  for (int i = 0; i < 70; ++i) many.push_back(det("ID" + std::to_string(100 + i), "low", i % 7));
  judgement j = scoreDetections(many);
  // Needed before the cut, since scoreDetections keeps the input order and finalizeJudgement drops
  // whatever is last.
  sortDetections(j.detections);
  finalizeJudgement(j, true);
  ASSERT_EQ(j.detections.size(), 64u);
  EXPECT_EQ(j.detections.front().Weight, 6);
  EXPECT_EQ(j.detections.back().Weight, 0);
  EXPECT_EQ(j.detections.back().ID, "ID121");  // of the ten zeros only the four first by ID stay
}

// A null third argument leaves parseIncomplete out altogether, which must count as complete. The
// flag is read by truth and not by type: 2 and "yes" mean incomplete, an empty text does not.
TEST(FactsComplete, TypeParseErrorsAndIncompleteParse) {
  auto doc = [](Fact type, Fact errors, Fact incomplete) {
    Fact d = Fact::object();
    Fact file = Fact::object();
    file.set("type", std::move(type));
    file.set("parseErrors", std::move(errors));
    d.set("file", std::move(file));
    Fact h = Fact::object();
    if (!incomplete.isNull()) h.set("parseIncomplete", std::move(incomplete));
    d.set("heuristics", std::move(h));
    return d;
  };
  EXPECT_TRUE(factsComplete(doc("pe", Fact::list(), false)));
  EXPECT_TRUE(factsComplete(doc("pe", Fact::list(), Fact())));
  EXPECT_FALSE(factsComplete(doc("unknown", Fact::list(), false)));
  EXPECT_FALSE(factsComplete(doc("pe", Fact::texts({"pe"}), false)));
  EXPECT_FALSE(factsComplete(doc("pe", Fact::list(), true)));
  EXPECT_FALSE(factsComplete(doc("pe", Fact::list(), 2)));
  EXPECT_FALSE(factsComplete(doc("pe", Fact::list(), "yes")));
  EXPECT_TRUE(factsComplete(doc("pe", Fact::list(), "")));
}

MLScore model(std::string level, double p) { return MLScore{"m1", p, 0.5, 0.9, std::move(level), {"a", "b"}}; }

TEST(ApplyScriptML, VerdictAndScore) {
  struct Case {
    std::string level;
    std::string verdict;
    bool enforce;
    std::string path;
    std::string want;
    int64_t wantScore;
  } cases[] = {
      {"", "clean", true, "/tmp/x", "clean", 0},
      {"suspicious", "clean", true, "/tmp/x", "suspicious", 70},
      {"suspicious", "suspicious", true, "/tmp/x", "malicious", 70},
      {"malicious", "clean", true, "/tmp/x", "malicious", 70},
      {"malicious", "clean", true, "/etc/x", "suspicious", 70},
      {"malicious", "unknown", false, "/tmp/x", "suspicious", 44},
      {"malicious", "malicious", false, "/tmp/x", "malicious", 44},
  };
  // Starting from score 0 shows the model's share alone: 70 when enforcing, 44 when not, and 0 for
  // an empty level. The last row keeps malicious at 44 because no floor is applied here.
  for (const Case& c : cases) {
    judgement j{{}, 0, c.verdict};
    applyScriptML(j, model(c.level, 0.7), c.path, c.enforce);
    EXPECT_EQ(j.verdict, c.want) << c.level << " " << c.verdict;
    EXPECT_EQ(j.score, c.wantScore) << c.level << " " << c.verdict;
  }
  // The weight is rounded to a whole percentage while the evidence keeps four decimals; "critical"
  // needs both a malicious level and enforce.
  judgement j;
  applyScriptML(j, model("malicious", 0.91234), "/tmp/x", true);
  ASSERT_EQ(j.detections.size(), 1u);
  EXPECT_EQ(j.detections[0].ID, "SVHE-ML-SCRIPT");
  EXPECT_EQ(j.detections[0].Severity, "critical");
  EXPECT_EQ(j.detections[0].Weight, 91);
  EXPECT_THAT(j.detections[0].Evidence,
              ElementsAre("probabilidad 0.9123 (umbral sospechoso 0.5000, malicioso 0.9000)", "modelo m1",
                          "rasgos que más pesaron: a, b"));
}

}  // namespace
}  // namespace engine
