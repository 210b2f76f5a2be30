// Rule table speed: loading and building 1,000,000 names, and match for
// hits, misses and 127-label names.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "internal/webfilter/rules.h"

namespace webfilter {
namespace {

constexpr int kNames = 1000000;

std::string name(int i) { return "host" + std::to_string(i) + ".example" + std::to_string(i % 977) + ".com"; }

// A hosts-style feed file of kNames names, written once.
const std::string& listFile() {
  static const std::string path = [] {
    std::string file = (std::filesystem::temp_directory_path() / "webfilter-bench-1m.txt").string();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < kNames; ++i) out << "0.0.0.0 " << name(i) << "\n";
    return file;
  }();
  return path;
}

std::shared_ptr<const Rules> load() {
  Builder b;
  auto source = *b.AddSource("feed", "malware", 0, false, 0);
  std::ifstream in(listFile(), std::ios::binary);
  b.LoadList(source, in);
  return std::move(b).Build();
}

void BM_LoadListAndBuild1M(benchmark::State& state) {
  listFile();
  size_t memory = 0, names = 0;
  for (auto _ : state) {
    auto rules = load();
    memory = rules->MemoryBytes();
    names = rules->Len();
  }
  state.counters["names"] = static_cast<double>(names);
  state.counters["MiB"] = static_cast<double>(memory) / (1 << 20);
}
BENCHMARK(BM_LoadListAndBuild1M)->Unit(benchmark::kMillisecond)->Iterations(3);

const std::shared_ptr<const Rules>& rules1M() {
  static const auto rules = load();
  return rules;
}

void runMatches(benchmark::State& state, const std::vector<std::string>& queries, bool wantBlocked) {
  const Rules& rules = *rules1M();
  size_t i = 0;
  for (auto _ : state) {
    MatchResult r = rules.match(queries[i++ % queries.size()]);
    if (r.Blocked != wantBlocked) state.SkipWithError("unexpected decision");
    benchmark::DoNotOptimize(r);
  }
}

void BM_MatchHit(benchmark::State& state) {
  std::vector<std::string> queries;
  std::mt19937 rng(1);
  for (int i = 0; i < 4096; ++i) queries.push_back("www." + name(static_cast<int>(rng() % kNames)));
  runMatches(state, queries, true);
}
BENCHMARK(BM_MatchHit);

void BM_MatchMiss(benchmark::State& state) {
  std::vector<std::string> queries;
  for (int i = 0; i < 4096; ++i) queries.push_back("www.site" + std::to_string(i) + ".example.org");
  runMatches(state, queries, false);
}
BENCHMARK(BM_MatchMiss);

void BM_Match127Labels(benchmark::State& state) {
  std::string deep;
  for (int i = 0; i < 126; ++i) deep += "a.";
  deep += "b";  // 127 labels, 253 bytes, no entry among its suffixes
  runMatches(state, {deep}, false);
}
BENCHMARK(BM_Match127Labels);

}  // namespace
}  // namespace webfilter
