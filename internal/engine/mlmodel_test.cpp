/*
 * Exercises model loading and evaluation with small hand-built models whose results can be worked
 * out by hand. The loading tests start from one valid model, break its compression, its JSON text
 * or a single field, and compare the error text, whose prefix tells the failing stage. The
 * evaluation tests mostly skip loading and call predict or score on a model built in memory, so
 * its thresholds and trees go unchecked there. The last test instead compares predictions with
 * those of a scikit-learn model trained by an external script.
 */
#include "internal/engine/mlmodel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/base/testing/status_matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/engine/ml_testing.h"
#include "internal/engine/mlfeatures.h"

namespace engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::gzipCompress;
using testing::leafTree;
using testing::modelFile;
using testing::modelOver;
using testing::stumpTree;

// Trees refer to these names by position, so 0 to 2 are the valid feature indexes and 3 is the
// first one out of range.
const std::vector<std::string> kNames = {"a", "b", "c"};

base::Result<mlModelPtr> load(std::string_view data) { return loadModel(data, "set-1", kNames); }
base::Result<mlModelPtr> load(const mlModel& m) { return load(modelFile(m)); }
mlModel good() { return modelOver("set-1", kNames, {stumpTree(0, 0.5, -1, 1)}); }

// Success yields an empty string, so a model accepted by mistake fails the comparison with the
// expected message.
std::string errorOf(const base::Result<mlModelPtr>& r) { return r ? "" : r.error().message(); }

TEST(LoadModel, AcceptsAGoodModel) {
  base::Result<mlModelPtr> m = load(good());
  ASSERT_THAT(m, base::testing::IsOk());
  EXPECT_EQ((*m)->ID, "test-model");
  EXPECT_EQ((*m)->Trees.size(), 1u);
}

TEST(LoadModel, UnreadableGzip) {
  std::string file = modelFile(good());
  std::string badTrailer = file;
  // A gzip member ends in eight bytes, the CRC-32 and then the length. Six from the end is thus
  // the third CRC byte, while dropping the last four bytes removes just the length.
  badTrailer[badTrailer.size() - 6] ^= 0x55;  // CRC-32 of the trailer
  for (const std::string& data : {std::string(), std::string("not gzip at all"), file.substr(0, file.size() - 4),
                                  badTrailer, file + "garbage after the member"})
    EXPECT_THAT(errorOf(load(data)), StartsWith("modelo ML ilegible: ")) << data.size();
  // Two members read as one stream.
  const std::string text = base::json::Marshal(good());
  // Neither half is valid JSON alone, so this loads only if both members are decompressed and
  // joined before decoding.
  EXPECT_TRUE(load(gzipCompress(text.substr(0, 10)) + gzipCompress(text.substr(10))));
}

TEST(LoadModel, InvalidJSON) {
  const std::string text = base::json::Marshal(good());
  // Each text is compressed properly, so the failure comes from decoding: cut-off syntax, a value
  // of the wrong type, or a number beyond double.
  for (const std::string& json : std::vector<std::string>{"{", "[]", R"({"format":1})",
                                                          R"({"trees":[{"feature":[0.5]}]})", R"({"base":1e999})",
                                                          R"({"calibration":"x"})", text.substr(0, text.size() - 1)})
    EXPECT_THAT(errorOf(load(gzipCompress(json))), StartsWith("modelo ML inválido: ")) << json;
}

TEST(LoadModel, TextOverTheCapIsCutAndInvalid) {
  const std::string text = base::json::Marshal(good());
  auto fast = [](std::string_view data) { return testing::zlibCompress(data, 31, testing::streamEnd::finish, 1); };
  // The padding goes inside the object, after its opening brace, where JSON allows white space.
  // One brace, 64 MiB - n spaces and the remaining n - 1 bytes make exactly 64 MiB.
  std::string fits = "{" + std::string((64 << 20) - text.size(), ' ') + text.substr(1);
  ASSERT_EQ(fits.size(), size_t{64} << 20);
  EXPECT_TRUE(load(fast(fits)));
  // One byte more and the text is cut before its last brace.
  EXPECT_THAT(errorOf(load(fast(" " + fits))), StartsWith("modelo ML inválido: "));
}

TEST(LoadModel, KeysWithoutRegardToCaseAndUnknownKeys) {
  std::string text = base::json::Marshal(good());
  text.replace(text.find("\"format\""), 8, "\"FORMAT\"");
  // Position 1 is just after the opening brace; the trailing comma joins the unknown member to the
  // first real one.
  text.insert(1, R"("extra":{"x":[1,2]},)");
  EXPECT_TRUE(load(gzipCompress(text)));
}

struct badModel {
  std::string name;
  std::function<void(mlModel&)> change;
  std::string want;
};

// Tree numbers in the messages count from 0: good() already holds tree 0, so each tree appended by
// a case is reported as tree 1.
TEST(LoadModel, CheckErrors) {
  const std::string noTrees = "el modelo ML no tiene árboles o umbrales válidos";
  const std::string tree1 = "árbol 1 del modelo ML mal formado";
  const std::vector<badModel> cases = {
      {"format", [](mlModel& m) { m.Format = "svml-gbdt-2"; }, R"(formato de modelo ML desconocido: "svml-gbdt-2")"},
      {"set", [](mlModel& m) { m.FeatureVersion = "set-2"; }, "el modelo ML se entrenó con otras características"},
      {"count", [](mlModel& m) { m.Features.pop_back(); }, "el modelo ML se entrenó con otras características"},
      {"name", [](mlModel& m) { m.Features[1] = "zz"; },
       R"(el modelo ML espera la característica "zz" donde el motor produce "b")"},
      {"no trees", [](mlModel& m) { m.Trees.clear(); }, noTrees},
      {"suspicious 0", [](mlModel& m) { m.Thresholds = {0, 0.9}; }, noTrees},
      {"suspicious 1", [](mlModel& m) { m.Thresholds = {1, 1}; }, noTrees},
      {"out of order", [](mlModel& m) { m.Thresholds = {0.6, 0.5}; }, noTrees},
      {"malicious over 1", [](mlModel& m) { m.Thresholds = {0.5, 1.01}; }, noTrees},
      {"empty tree", [](mlModel& m) { m.Trees.push_back(mlTree{}); }, tree1},
      {"short array", [](mlModel& m) { m.Trees.push_back(stumpTree(0, 1, 1, 2)); m.Trees[1].Value.pop_back(); },
       tree1},
      {"feature index", [](mlModel& m) { m.Trees.push_back(stumpTree(3, 1, 1, 2)); }, tree1},
      {"child before", [](mlModel& m) { m.Trees.push_back(stumpTree(0, 1, 1, 2)); m.Trees[1].Left[0] = 0; }, tree1},
      {"child outside", [](mlModel& m) { m.Trees.push_back(stumpTree(0, 1, 1, 2)); m.Trees[1].Right[0] = 3; },
       tree1},
      {"loop", [](mlModel& m) {
         m.Trees.push_back(stumpTree(0, 1, 1, 2));
         m.Trees[1].Feature[2] = 1;  // node 2 pointing back at node 1
         // Node 1 exists, so a range check alone would accept it; it is refused because a child
         // must come after its parent. Indexes that rise at each step are what guarantee that a
         // walk down a tree ends.
         m.Trees[1].Left[2] = 1;
         m.Trees[1].Right[2] = 1;
       }, tree1},
  };
  for (const badModel& c : cases) {
    // A fresh model for each case keeps one change from hiding or causing the error of the next.
    mlModel m = good();
    c.change(m);
    EXPECT_EQ(errorOf(load(m)), c.want) << c.name;
  }
}

TEST(LoadModel, AcceptedEdges) {
  // With the refused cases above, these pin the rule 0 < suspicious < 1 and suspicious <=
  // malicious <= 1.
  for (auto [s, mal] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {0.5, 1}, {1e-9, 1}}) {
    mlModel m = good();
    m.Thresholds = {s, mal};
    EXPECT_TRUE(load(m)) << s << " " << mal;
  }
  mlModel leaves = good();
  // The second tree shows that any negative feature marks a leaf, not just -1, and that its
  // children 99 and -3 are ignored because they are never followed.
  leaves.Trees = {leafTree(0.5), mlTree{{-7}, {0}, {99}, {-3}, {1}}};  // leaves are not checked further
  EXPECT_TRUE(load(leaves));
}

TEST(LoadModel, FileModelNeedsTheEngineNames) {
  mlModel m = modelOver("svml-features-1", MLFeatureNames(), {leafTree(0)});
  EXPECT_TRUE(loadMLModel(modelFile(m)));
  // The names still match here, so the feature set alone causes the refusal.
  m.FeatureVersion = "svml-script-features-1";
  EXPECT_EQ(errorOf(loadMLModel(modelFile(m))), "el modelo ML se entrenó con otras características");
}

TEST(Predict, WalksTreesAndSumsContributions) {
  mlModel m = modelOver("set-1", kNames,
                        {leafTree(0.25), stumpTree(0, 0.5, -1, 1, 0.1), stumpTree(1, 0.5, 2, -2),
                         stumpTree(2, 0.5, 3, -3)});
  m.Base = 0.5;
  mlModel::prediction p = m.predict({1, 0, 0.5});  // right, left, left: threshold is inclusive
  // Base 0.5, the lone leaf 0.25, then 1, 2 and 3 from the stumps give 6.75. The root value 0.1 of
  // the first stump is not added; it only lowers that feature's contribution to 0.9.
  const double raw = 0.5 + 0.25 + 1 + 2 + 3;
  EXPECT_DOUBLE_EQ(p.probability, 1 / (1 + std::exp(-raw)));
  ASSERT_EQ(p.top.size(), 3u);
  EXPECT_EQ(p.top[0].name, "c");
  EXPECT_DOUBLE_EQ(p.top[0].value, 3);
  EXPECT_EQ(p.top[2].name, "a");
  EXPECT_DOUBLE_EQ(p.top[2].value, 0.9);  // value[next] - value[node]

  // NaN goes right; only positive sums are kept.
  p = m.predict({std::numeric_limits<double>::quiet_NaN(), 1, 1});
  // All three vectors go right: a gains 0.9, while b and c contribute -2 and -3 and are dropped.
  ASSERT_EQ(p.top.size(), 1u);
  EXPECT_EQ(p.top[0].name, "a");
}

TEST(Predict, TiesByNameAndAtMostFive) {
  // The names run against the index order, so the expected result needs sorting by name before the
  // cut to five, which drops indexes 0 and 1.
  std::vector<std::string> names = {"g", "f", "e", "d", "c", "b", "a"};
  std::vector<mlTree> trees;
  for (int64_t f = 0; f < 7; ++f) trees.push_back(stumpTree(f, 0, 0, 1));
  mlModel m = modelOver("set", names, trees);
  mlModel::prediction p = m.predict(std::vector<double>(7, 1));
  std::vector<std::string> top;
  for (const auto& c : p.top) top.push_back(c.name);
  EXPECT_THAT(top, ElementsAre("a", "b", "c", "d", "e"));
}

TEST(Score, ClampRoundingAndLevels) {
  // A single leaf makes the raw sum equal to the argument, whatever the input vector holds.
  auto scoreOf = [](double raw, double s = 0.5, double mal = 0.9) {
    return modelOver("set", {"x"}, {leafTree(raw)}, s, mal).score({0});
  };
  EXPECT_EQ(scoreOf(100).Probability, scoreOf(60).Probability);
  // At the clamp of -60 the probability is about 9e-27, which rounds to exactly 0.
  EXPECT_EQ(scoreOf(-100).Probability, 0);
  MLScore half = scoreOf(0);  // p exactly 0.5 reaches the suspicious level
  EXPECT_EQ(half.Probability, 0.5);
  EXPECT_EQ(half.Level, "suspicious");
  EXPECT_EQ(half.Model, "test-model");
  EXPECT_EQ(half.Suspicious, 0.5);
  EXPECT_EQ(half.Malicious, 0.9);
  EXPECT_THAT(half.Top, ElementsAre());
  EXPECT_EQ(base::json::Marshal(half).find("\"top\""), std::string::npos);
  EXPECT_EQ(scoreOf(-0.1).Level, "");

  // 0.99995 rounds to 1 while the level compares the unrounded probability.
  const double raw = std::log(0.99996 / (1 - 0.99996));
  // The reported 1 would pass 0.99997, but the unrounded 0.99996 does not, so the level stays
  // suspicious.
  MLScore high = scoreOf(raw, 0.5, 0.99997);
  EXPECT_EQ(high.Probability, 1);
  EXPECT_EQ(high.Level, "suspicious");
  // The 1e-12 margin absorbs the rounding error of going through log and exp.
  EXPECT_EQ(scoreOf(raw, 0.5, 0.99996 - 1e-12).Level, "malicious");
  EXPECT_EQ(scoreOf(std::log(0.12345 / (1 - 0.12345)), 0.01, 0.9).Probability, 0.1235);

  MLScore top = modelOver("set", {"x"}, {stumpTree(0, 0, -1, 1)}).score({1});
  EXPECT_THAT(top.Top, ElementsAre("x"));
}

// sklearn's GradientBoostingClassifier is the reference: a model it trained,
// exported by the trainer's exporter, must predict what sklearn predicts.
TEST(Predict, EqualsSklearn) {
  VANTOR_REQUIRE_TOOL("/usr/bin/python3");
  base::testing::TempDir dir;
  const std::string exporter = std::string(TESTDATA_DIR) + "/../../../tools/train-models";
  base::RunOutput run = base::testing::RunTool(
      {"/usr/bin/python3", std::string(TESTDATA_DIR) + "/ml/sklearn_oracle.py", exporter, dir.path().string()});
  ASSERT_TRUE(run.status) << run.err;
  struct cases {
    std::vector<std::string> names;
    std::vector<std::vector<double>> vectors;
    std::vector<double> raw, proba;
    static constexpr auto json_fields() {
      using base::json::field;
      return base::json::fields(field("names", &cases::names), field("vectors", &cases::vectors),
                                field("raw", &cases::raw), field("proba", &cases::proba));
    }
  } c;
  ASSERT_TRUE(base::json::Unmarshal(base::testing::ReadFile(dir.Path("cases.json")), c));
  // The names come from the decoded cases, so cases.json must be read before the model can be
  // checked against them.
  base::Result<mlModelPtr> m = loadModel(base::testing::ReadFile(dir.Path("model.gz")), "oracle-features", c.names);
  ASSERT_THAT(m, base::testing::IsOk());
  // Without this count, an empty case list would pass the loop unnoticed.
  ASSERT_EQ(c.vectors.size(), 200u);
  for (size_t i = 0; i < c.vectors.size(); ++i) {
    // Uses predict because score rounds the probability to four decimals, far too coarse for a
    // 1e-12 tolerance.
    const mlModel::prediction p = (*m)->predict(c.vectors[i]);
    EXPECT_NEAR(p.raw, c.raw[i], 1e-12) << i;
    EXPECT_NEAR(p.probability, c.proba[i], 1e-12) << i;
  }
}

}  // namespace
}  // namespace engine
