// Cost of the model inputs and of one evaluation: the file vector of a real
// program, the script vector of 1 MiB of script text, and predict over a
// model of the built-in size (300 trees of 61 nodes, 574 features).
//   build-bench/internal/engine/engine_bench --benchmark_filter='ML|Predict'
#include <benchmark/benchmark.h>

#include <random>

#include "internal/base/files.h"
#include "internal/engine/mlfeatures.h"
#include "internal/engine/mlmodel.h"
#include "internal/engine/mlscript.h"

namespace engine {
namespace {

std::string scriptMiB() {
  static const char* kLines[] = {
      "$client = New-Object System.Net.WebClient\n",
      "for (var i = 0; i < items.length; i++) { total += items[i].price * 1.21; }\n",
      "Set fso = CreateObject(\"Scripting.FileSystemObject\") ' open the log\n",
      "if [ -f \"$HOME/.profile\" ]; then . \"$HOME/.profile\"; fi\n",
      "s = s & Chr(72) & Mid(t, 3, 1) + \"x\"\n",
      "def parse(line):  # read one record\n",
  };
  std::string out;
  std::mt19937 rng(1);
  while (out.size() < (1u << 20)) out += kLines[rng() % std::size(kLines)];
  out.resize(1u << 20);
  return out;
}

void BM_MLScriptFeatures(benchmark::State& state) {
  const std::string text = scriptMiB();
  const Fact facts = Fact(FactObject{{"script", Fact(FactObject{{"language", Fact("powershell")}})}});
  for (auto _ : state) benchmark::DoNotOptimize(mlScriptFeatures(facts, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MLScriptFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

// The vector alone, over the facts of /bin/ls (its analysis runs once, outside the loop).
void BM_MLFeatures(benchmark::State& state) {
  const std::string data = base::ReadFile("/bin/ls").value_or("");
  const Fact facts = Fact(
      FactObject{{"file", Fact(FactObject{{"type", Fact("elf")}, {"size", Fact(static_cast<int64_t>(data.size()))}})},
                 {"elf", Fact(FactObject{{"needed", Fact::texts({"libselinux.so.1", "libc.so.6"})}})}});
  for (auto _ : state) benchmark::DoNotOptimize(mlFeatures(facts, data, ""));
}
BENCHMARK(BM_MLFeatures)->Unit(benchmark::kMicrosecond);

// A full tree of depth 5 (31 leaves, 61 nodes) over random features.
mlTree randomTree(std::mt19937& rng) {
  mlTree t;
  std::uniform_int_distribution<int64_t> feature(0, 573);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int64_t k = 0; k < 61; ++k) {
    const bool leaf = k >= 30;
    t.Feature.push_back(leaf ? -1 : feature(rng));
    t.Threshold.push_back(leaf ? 0 : unit(rng));
    t.Left.push_back(leaf ? 0 : 2 * k + 1);
    t.Right.push_back(leaf ? 0 : 2 * k + 2);
    t.Value.push_back(k == 0 ? 0 : unit(rng) - 0.5);
  }
  return t;
}

void BM_Predict(benchmark::State& state) {
  std::mt19937 rng(3);
  mlModel m;
  m.Features = MLFeatureNames();
  for (int i = 0; i < 300; ++i) m.Trees.push_back(randomTree(rng));
  m.Thresholds = {0.3723692666539276, 0.9999};
  std::vector<double> values(574);
  std::uniform_real_distribution<double> unit(0, 1);
  for (double& v : values) v = unit(rng);
  for (auto _ : state) benchmark::DoNotOptimize(m.score(values));
}
BENCHMARK(BM_Predict)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace engine
