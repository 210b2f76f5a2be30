// A scan job with the built-in engine over a fixed tree (/usr/lib/python3,
// /usr/bin and archives made here from them): files/s and MB/s without
// pauses, on one task and on every usable CPU, and the share of the CPUs a
// background job keeps with its pauses.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/context.h"
#include "internal/base/cpus.h"
#include "internal/base/exec.h"
#include "internal/enforce/runner.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

// A temporary folder, removed at exit.
struct benchFolder {
  std::string path;
  ~benchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A folder of archives: tar.gz and zip of python's standard library folders.
std::string archives() {
  static const benchFolder folder{[] {
    char name[] = "/tmp/vantor-scan-bench-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const std::vector<std::string> sources = {"json", "email", "asyncio", "xml", "unittest", "http", "logging"};
    const std::string lib = "/usr/lib/python3";
    for (const auto& entry : fs::directory_iterator(lib)) {
      if (!entry.is_directory() || !entry.path().filename().string().starts_with("python3.")) continue;
      for (const auto& source : sources) {
        const std::string from = entry.path().string();
        if (!fs::exists(from + "/" + source)) continue;
        base::Run(base::Context(),
                  {.argv = {"tar", "-czf", std::string(name) + "/" + source + ".tar.gz", "-C", from, source}});
        base::Run(base::Context(), {.argv = {"/usr/bin/python3", "-m", "zipfile", "-c",
                                             std::string(name) + "/" + source + ".zip", from + "/" + source}});
      }
    }
    return std::string(name);
  }()};
  return folder.path;
}

std::vector<std::string> roots() { return {"/usr/lib/python3", "/usr/bin", archives()}; }

// Bytes of the regular files a scan reads; the walk also warms the cache.
int64_t treeBytes() {
  static const int64_t bytes = [] {
    int64_t total = 0;
    for (const auto& root : roots()) {
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
           it != fs::recursive_directory_iterator(); ++it) {
        std::error_code error;
        if (it->is_regular_file(error) && !it->is_symlink(error)) total += static_cast<int64_t>(it->file_size(error));
      }
    }
    return total;
  }();
  return bytes;
}

std::unique_ptr<Agent> reportingAgent() {
  State state;
  state.Policy = protocol::Policy{.Kind = "policy", .Version = 1};
  state.Policy->Document.Engine.Mode = "report";
  auto made = Agent::New(std::move(state), archives() + "/state.json", std::make_shared<enforce::DryRunner>());
  if (!made) std::abort();
  (*made)->Log = [](std::string_view) {};
  (*made)->syncEngine();
  return std::move(*made);
}

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One job over the tree; workers 0 means every usable CPU.
void scanJobOf(benchmark::State& state, bool background) {
  const int workers = state.range(0) > 0 ? static_cast<int>(state.range(0)) : base::AvailableCPUs();
  std::unique_ptr<Agent> agent = reportingAgent();
  const int64_t bytes = treeBytes();
  int64_t files = 0;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    detect::SeenSet seen;
    const detect::ScanResult result = detect::ScanIOCs(roots(), agent->indicators(), seen, agent->scanExclusions(),
                                                        agent->inspector(background), {.workers = workers});
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += cpuSeconds() - cpuBefore;
    files += result.scanned;
  }
  state.counters["workers"] = workers;
  state.counters["files"] = static_cast<double>(files) / static_cast<double>(state.iterations());
  state.counters["files/s"] = benchmark::Counter(static_cast<double>(files), benchmark::Counter::kIsRate);
  const double megabytes = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = benchmark::Counter(megabytes, benchmark::Counter::kIsRate);
  // The CPU time used over what the job's tasks could have used.
  state.counters["cpu_share"] = cpu / (wall * workers);
}

void BM_ScanJob(benchmark::State& state) { scanJobOf(state, false); }
void BM_BackgroundScanJob(benchmark::State& state) { scanJobOf(state, true); }

BENCHMARK(BM_ScanJob)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BackgroundScanJob)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace agent
