// ScanIOCs over a real tree (/usr, or DETECT_BENCH_ROOT) beside sha256sum on
// the same files, both with a warm page cache: files/s and bytes/s.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/exec.h"
#include "internal/detect/ioc_scan.h"

namespace detect {
namespace {

std::string benchRoot() {
  const char* root = std::getenv("DETECT_BENCH_ROOT");
  return root != nullptr && *root != '\0' ? root : "/usr";
}

// The files a scan hashes, and their total size; the walk also warms the cache.
struct Tree {
  std::vector<std::string> files;
  int64_t bytes = 0;
};

// Walks the tree once, on the first call, and keeps the list for both benchmarks, so they work on
// the same files.
const Tree& tree() {
  static const Tree scanned = [] {
    Tree t;
    SeenSet seen;
    // With no indicators and an empty seen set, the judge is called for each file hashed under a
    // new path and digest; it only collects the path and returns no event.
    ScanIOCs({benchRoot()}, {}, seen, match::Set(), [&t](const std::string& path, const std::string&) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0) t.bytes += info.st_size;
      t.files.push_back(path);
      return std::optional<protocol::Event>();
    });
    return t;
  }();
  return scanned;
}

// files is the total over all iterations: 1000 files scanned twice show as 2000, and the byte
// count is multiplied to match.
void report(benchmark::State& state, int64_t files) {
  state.counters["files"] = static_cast<double>(files);
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(tree().bytes * static_cast<int64_t>(state.iterations()));
}

void BM_ScanIOCs(benchmark::State& state) {
  // Taken before the timed loop, so the first walk is not measured.
  const Tree& t = tree();
  int64_t scanned = 0;
  for (auto _ : state) {
    SeenSet seen;
    ScanResult result = ScanIOCs({benchRoot()}, {std::string(64, '0')}, seen, match::Set(), nullptr);
    scanned += result.scanned;
  }
  // The byte rate rests on the size taken by the first walk, so a differing file count voids the
  // run.
  if (scanned != static_cast<int64_t>(t.files.size()) * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the tree changed between the runs");
  }
  report(state, scanned);
}

void BM_Sha256sum(benchmark::State& state) {
  const Tree& t = tree();
  constexpr size_t kBatch = 2000;  // files per sha256sum run, well inside the argument limit
  for (auto _ : state) {
    for (size_t start = 0; start < t.files.size(); start += kBatch) {
      base::Command command{.argv = {"sha256sum", "--"}};
      // The last batch may be short: 4500 files give runs of 2000, 2000 and 500.
      const size_t end = std::min(t.files.size(), start + kBatch);
      command.argv.insert(command.argv.end(), t.files.begin() + static_cast<std::ptrdiff_t>(start),
                          t.files.begin() + static_cast<std::ptrdiff_t>(end));
      base::RunOutput out = base::Run(base::Context(), command);
      benchmark::DoNotOptimize(out.out.data());
    }
  }
  report(state, static_cast<int64_t>(t.files.size()) * static_cast<int64_t>(state.iterations()));
}

// Wall time is measured because hashing may run outside the benchmark's own thread, here and in
// the sha256sum child processes.
BENCHMARK(BM_ScanIOCs)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace detect
