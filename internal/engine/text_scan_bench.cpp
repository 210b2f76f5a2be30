// Speed of the literal prefilter and of the full pattern pass over 4 MiB of
// script-like text, with the engine's pattern set of testdata/regex/patterns.tsv.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "internal/engine/literal_prefilter.h"
#include "internal/engine/pattern_registry.h"
#include "internal/engine/text_scan.h"

#ifndef TESTDATA_DIR
// Relative, so it resolves against the working directory unless the build defines its own path.
#define TESTDATA_DIR "internal/engine/testdata"
#endif

namespace engine {
namespace {

// 4 * 1,048,576 = 4,194,304 bytes.
constexpr size_t kTextSize = 4 << 20;

struct fixture {
  literalPrefilter literals;
  // Takes literals by reference, so it must stay declared after it: members are initialised in
  // declaration order.
  patternRegistry registry{literals};
  std::vector<const jsRe*> patterns;
  std::string text;

  fixture() {
    std::ifstream f(std::string(TESTDATA_DIR) + "/regex/patterns.tsv");
    for (std::string line; std::getline(f, line);) {
      size_t tab = line.find('\t');
      // Flags stand before the first tab and the pattern after it: "i", tab, "foo" becomes
      // mustRe("foo", "i"). Later tabs stay in the pattern, and a line without a tab is skipped.
      if (tab != std::string::npos) patterns.push_back(&registry.mustRe(line.substr(tab + 1), line.substr(0, tab)));
    }
    // Ordinary script lines with a sprinkling of words the patterns look for.
    const char* lines[] = {"for (let i = 0; i < items.length; i++) { total += items[i].price * 1.21; }\n",
                           "# Copy the configuration into place and restart the service\n",
                           "$result = Get-ChildItem -Path $env:TEMP -Filter *.log | Sort-Object Length\n",
                           "echo \"Building release $VERSION for $PLATFORM\" >> build.log\n",
                           "if [ -f /etc/os-release ]; then . /etc/os-release; fi\n",
                           "  return json.dumps({'status': 'ok', 'count': len(rows)})\n"};
    // A fixed seed gives the same text on every run, so timings can be compared.
    std::mt19937 rng(1);
    while (text.size() < kTextSize) text += lines[rng() % std::size(lines)];
    // The loop may overshoot by part of a line; cutting it makes the size exact.
    text.resize(kTextSize);
    // Built only once every pattern has entered its literals, and here so that no timed loop pays
    // for it.
    literals.built();
  }
};

fixture& shared() {
  // Made on the first call and then shared by both benchmarks.
  static fixture f;
  return f;
}

void BM_LiteralPass(benchmark::State& state) {
  fixture& f = shared();
  const automaton& a = f.literals.built();
  std::vector<uint8_t> present(f.literals.size());
  for (auto _ : state) {
    // Clears the marks of the previous pass, which would otherwise carry over; the fill is part of
    // the measured time.
    std::fill(present.begin(), present.end(), 0);
    literalPositions positions;
    locateLiterals(a, f.text, present, positions);
    benchmark::DoNotOptimize(positions.ends.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["literals"] = static_cast<double>(f.literals.size());
  state.counters["states"] = static_cast<double>(a.states());
}
BENCHMARK(BM_LiteralPass)->Unit(benchmark::kMillisecond);

void BM_FullPatternPass(benchmark::State& state) {
  fixture& f = shared();
  for (auto _ : state) {
    // Made anew each round, so the time includes folding and the literal pass as well as the
    // searches.
    scan s = newScan(f.text, f.literals);
    size_t found = 0;
    // At most 16 matches per pattern, which bounds the work of patterns that match often.
    for (const jsRe* re : f.patterns) found += s.findAll(*re, 16).size();
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.text.size()));
  state.counters["patterns"] = static_cast<double>(f.patterns.size());
}
BENCHMARK(BM_FullPatternPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace engine
