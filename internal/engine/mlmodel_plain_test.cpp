#include "internal/engine/mlmodel_plain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/json.h"
#include "internal/engine/engine_models.h"
#include "internal/engine/mlmodel_testing.h"
#include "internal/engine/parse_gzip.h"

namespace engine {
namespace {

std::string builtinText(std::string_view gz) {
  scanCtx ctx;
  return *gunzip(ctx, gz, int64_t{64} << 20);
}

// The codec's reading of text, or nothing when it refuses it.
std::optional<mlModel> codecModel(std::string_view text) {
  mlModel m;
  if (!base::json::Unmarshal(text, m)) return std::nullopt;
  return m;
}

TEST(PlainModel, BuiltInModelsReadAsTheCodecReadsThem) {
  for (std::string_view gz : {builtinFileModelFile(), builtinScriptModelFile()}) {
    const std::string text = builtinText(gz);
    const std::optional<mlModel> plain = readPlainModel(text);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(codecModel(text).has_value());
    EXPECT_TRUE(testing::sameModel(*plain, *codecModel(text)));
    EXPECT_GT(plain->Trees.size(), 100u);
  }
}

const std::string kSmall =
    R"({"format":"svml-gbdt-1","id":"m","featureVersion":"f","features":["a","b"],"base":-0.25,)"
    R"("trees":[{"feature":[0,-1,-1],"threshold":[1.5e-3,0,0],"left":[1,0,0],"right":[2,0,0],"value":[0,-1,1E+2]}],)"
    R"("thresholds":{"suspicious":0.5,"malicious":0.9},"calibration":{"dataset":"x","counts":{"train":3}}})";

TEST(PlainModel, SmallModelAndTheFormsLeftToTheCodec) {
  ASSERT_TRUE(readPlainModel(kSmall).has_value());
  EXPECT_TRUE(testing::sameModel(*readPlainModel(kSmall), *codecModel(kSmall)));
  auto changed = [](std::string_view from, std::string_view to) {
    std::string t = kSmall;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::string departures[] = {
      " " + kSmall,                                  // white space
      changed(R"("format")", R"("Format")"),         // a key the codec matches without regard to case
      changed(R"("id":"m")", R"("id":"\u006d")"),    // an escape
      changed(R"("base":-0.25)", R"("base":-0)"),    // an integer minus zero, which the codec reads as +0
      changed(R"(1.5e-3)", "1e400"),                 // beyond double
      changed(R"(1.5e-3)", "1e-400"),                // below it
      changed(R"("left":[1,0,0])", R"("left":[1.0,0,0])"),  // an integer written with a fraction
      changed(R"("left":[1,0,0])", R"("left":[9223372036854775808,0,0])"),
      changed(R"("calibration":{"dataset")", R"("calibration":{},"trees":[],"x":{"dataset")"),  // more members after it
      changed(R"(,"calibration":{"dataset":"x","counts":{"train":3}})", ""),  // no calibration
      changed(R"("base":-0.25,)", ""),               // a member missing
      kSmall + "x",
  };
  for (const std::string& t : departures) EXPECT_FALSE(readPlainModel(t).has_value()) << t;
}

// Texts made from the small model by cutting, doubling and changing bytes:
// whatever the reader vouches for, the codec reads alike.
TEST(PlainModel, VouchedTextsReadAsTheCodecReadsThem) {
  const std::string alphabet = "{}[],:\"-.0123456789eE+ axn\\";
  std::mt19937 rng(29);
  size_t vouched = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string t = kSmall;
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % t.size();
      switch (rng() % 3) {
        case 0: t[at] = alphabet[rng() % alphabet.size()]; break;
        case 1: t.erase(at, 1 + rng() % 4); break;
        default: t.insert(at, t.substr(at, 1 + rng() % 6)); break;
      }
      if (t.empty()) t = "{";
    }
    const std::optional<mlModel> plain = readPlainModel(t);
    if (!plain) continue;
    ++vouched;
    const std::optional<mlModel> codec = codecModel(t);
    ASSERT_TRUE(codec.has_value()) << t;
    ASSERT_TRUE(testing::sameModel(*plain, *codec)) << t;
  }
  EXPECT_GT(vouched, 2000u);
}

}  // namespace
}  // namespace engine
