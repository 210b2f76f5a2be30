// Throughput of AnalyzeFile over a fixed corpus: the regular files of /usr/bin,
// generated scripts, and zip/tar.gz archives of those scripts and of a few
// programs. Run on one core to compare builds:
//   taskset -c 0 build/internal/engine/engine_bench --benchmark_filter=Analyze
// ANALYZE_BENCH_ROOT names a folder of one's own (programs, libraries,
// scripts, documents, archives) for BM_AnalyzeTree, whose bytes_per_second
// and items_per_second compare with another scanner's over the same files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/hash.h"
#include "internal/base/walk.h"
#include "internal/engine/analyze_corpus_testing.h"
#include "internal/engine/engine.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

struct corpusFile {
  std::string path;
  int64_t size;
};

std::vector<corpusFile> filesUnder(const fs::path& dir) {
  std::vector<corpusFile> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec))
      out.push_back({entry.path().string(), static_cast<int64_t>(entry.file_size(ec))});
  std::sort(out.begin(), out.end(), [](const corpusFile& a, const corpusFile& b) { return a.path < b.path; });
  return out;
}

// The generated part of the corpus, written once into a folder of this
// process's own (benchmarks run side by side must not remove each other's
// files) and removed when the process ends.
struct generatedFolder {
  fs::path path;
  generatedFolder() : path(fs::temp_directory_path() / ("vantor-analyze-bench-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path / "scripts");
    for (const testing::namedScript& s : testing::benchScripts()) {
      std::ofstream f(path / "scripts" / s.name, std::ios::binary);
      f << s.text;
    }
    fs::create_directories(path / "archives");
    const std::string q = "'" + path.string() + "'";
    // Archive tools are the real ones, so the members look like users' archives.
    const std::string cmd = "cd " + q + " && zip -qr archives/scripts.zip scripts" +
                            " && tar -czf archives/scripts.tar.gz scripts" +
                            " && zip -qj archives/tools.zip /usr/bin/ls /usr/bin/cp /usr/bin/tar" +
                            " && tar -czf archives/tools.tar.gz -C /usr/bin ls cp tar";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~generatedFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& generatedCorpus() {
  static const generatedFolder folder;
  return folder.path;
}

void runCorpus(benchmark::State& state, const std::vector<corpusFile>& files) {
  const Engine engine = *NewDefault();
  const Limits limits = DefaultLimits();
  int64_t bytes = 0;
  for (const corpusFile& f : files) bytes += f.size;
  for (auto _ : state)
    for (const corpusFile& f : files) benchmark::DoNotOptimize(engine.AnalyzeFile(f.path, limits));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(files.size());
}

// The 150 largest regular files of /usr/bin: the programs a user times
// against a SHA-256 of the same files.
std::vector<corpusFile> largestUsrBin() {
  std::vector<corpusFile> files = filesUnder("/usr/bin");
  std::stable_sort(files.begin(), files.end(), [](const corpusFile& a, const corpusFile& b) { return a.size > b.size; });
  files.resize(std::min<size_t>(files.size(), 150));
  return files;
}

void BM_AnalyzeUsrBin(benchmark::State& state) { runCorpus(state, filesUnder("/usr/bin")); }

void BM_AnalyzeLargestUsrBin(benchmark::State& state) { runCorpus(state, largestUsrBin()); }

// The yardstick for the one above: reading and hashing the same files.
void BM_Sha256LargestUsrBin(benchmark::State& state) {
  const std::vector<corpusFile> files = largestUsrBin();
  int64_t bytes = 0;
  for (const corpusFile& f : files) bytes += f.size;
  for (auto _ : state)
    for (const corpusFile& f : files) benchmark::DoNotOptimize(base::Sha256FileHex(f.path));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Every regular file under ANALYZE_BENCH_ROOT, in walk order, as
// `vantor-agent analyze` reads them.
void BM_AnalyzeTree(benchmark::State& state) {
  const char* root = std::getenv("ANALYZE_BENCH_ROOT");
  if (root == nullptr || *root == '\0') {
    state.SkipWithError("ANALYZE_BENCH_ROOT no está definida");
    return;
  }
  std::vector<corpusFile> files;
  base::WalkFiles(
      root,
      [&](const std::string& path) {
        std::error_code ec;
        files.push_back({path, static_cast<int64_t>(fs::file_size(path, ec))});
        return true;
      },
      [](const std::string&) {});
  runCorpus(state, files);
}

void BM_AnalyzeScripts(benchmark::State& state) { runCorpus(state, filesUnder(generatedCorpus() / "scripts")); }

void BM_AnalyzeArchives(benchmark::State& state) { runCorpus(state, filesUnder(generatedCorpus() / "archives")); }

// Times are the CPU time of the whole process, every thread included: the
// figure one core would give, and steadier than wall time on a busy machine.
BENCHMARK(BM_AnalyzeUsrBin)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_AnalyzeLargestUsrBin)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_Sha256LargestUsrBin)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_AnalyzeTree)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_AnalyzeScripts)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();
BENCHMARK(BM_AnalyzeArchives)->Unit(benchmark::kMillisecond)->MinTime(2)->MeasureProcessCPUTime();

}  // namespace
}  // namespace engine
