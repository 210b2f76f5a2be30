// The sensor's path for one event: decode an eslogger line, record the
// process in the tracker and evaluate the rules, or count a file event for
// mass rewrites. Lines come from the recorded session in testdata, with a
// fresh process id each. Reports events/s on one core for typical commands
// and for 2000-byte ones, and the resident memory after 10,000 and after
// 1,000,000 events with distinct process ids (the tables are bounded).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/telemetry/behavior.h"
#include "internal/telemetry/decode_es.h"
#include "internal/telemetry/rewrites.h"
#include "internal/telemetry/tracker.h"

namespace telemetry {
namespace {

constexpr std::string_view kExecPid = R"("pid":402,)";
constexpr std::string_view kExecArgs = R"("args":["curl","-s","https://example.com/i.sh"])";

// The exec and rename lines of the recorded session.
struct templates {
  std::string exec, rename;
};

const templates& recorded() {
  static const templates t = [] {
    auto text = base::ReadFile(std::string(TESTDATA_DIR) + "/eslogger/session.jsonl");
    if (!text) std::abort();
    std::vector<std::string_view> lines = base::Split(*text, '\n');
    return templates{std::string(lines[1]), std::string(lines[4])};
  }();
  return t;
}

std::string replaced(std::string line, std::string_view from, const std::string& to) {
  for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) {
    line.replace(at, from.size(), to);
  }
  return line;
}

const char* const kTypicalArgs[] = {
    R"("args":["ls","-la","/Users/ana/Documents"])",
    R"("args":["git","status","--porcelain"])",
    R"("args":["/usr/bin/python3","/Users/ana/tools/report.py","--month","2024-05","--out","report.csv"])",
    R"("args":["/Applications/Safari.app/Contents/MacOS/Safari"])",
    R"("args":["mdworker_shared","-s","mdworker","-c","MDSImporterWorker","-m","com.apple.mdworker.shared"])",
    R"("args":["curl","-s","-o","/tmp/x.zip","https://example.com/x.zip"])",
};

// Event i of a stream: three execs in four lines, then a rename.
std::string lineFor(int64_t i, const std::string& args) {
  const templates& t = recorded();
  const std::string pid = "\"pid\":" + std::to_string(1000 + i) + ",";
  if (i % 4 == 3) return replaced(t.rename, kExecPid, pid);
  return replaced(replaced(t.exec, kExecPid, pid), kExecArgs, args);
}

// What the agent's callbacks do with one line.
struct pipeline {
  std::shared_ptr<Tracker> tracker = NewTracker();
  std::unique_ptr<Rewrites> rewrites = NewRewrites(std::chrono::seconds(10), 20, 30);
  size_t matches = 0;

  void Handle(std::string_view line) {
    auto event = decodeES(line);
    if (!event) return;
    switch (event->kind) {
      case esEvent::Kind::kProcess:
        matches += Evaluate(tracker->Observe(std::move(event->process))).size();
        break;
      case esEvent::Kind::kFile:
        event->file.PPID = tracker->Parent(event->file.PID).value_or(0);
        matches += rewrites->Observe(event->file).has_value();
        break;
      case esEvent::Kind::kExit:
        rewrites->Forget(event->pid);
        break;
    }
  }
};

void runStream(benchmark::State& state, const std::vector<std::string>& lines) {
  pipeline p;
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& line = lines[i++ % lines.size()];
    bytes += line.size();
    p.Handle(line);
  }
  benchmark::DoNotOptimize(p.matches);
  state.SetItemsProcessed(int64_t(i));
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_TypicalCommands(benchmark::State& state) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int64_t i = 0; i < 10000; ++i) out.push_back(lineFor(i, kTypicalArgs[i % std::size(kTypicalArgs)]));
    return out;
  }();
  runStream(state, lines);
}
BENCHMARK(BM_TypicalCommands);

void BM_LongCommands(benchmark::State& state) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    const std::string args = R"("args":["/bin/sh","-c",")" + std::string(1990, 'x') + R"("])";
    for (int64_t i = 0; i < 10000; ++i) out.push_back(lineFor(i, args));
    return out;
  }();
  runStream(state, lines);
}
BENCHMARK(BM_LongCommands);

double residentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One pass of 1,000,000 events, each with a process id of its own.
void BM_MemoryDistinctPids(benchmark::State& state) {
  for (auto _ : state) {
    pipeline p;
    double after10k = 0;
    for (int64_t i = 0; i < 1'000'000; ++i) {
      p.Handle(lineFor(i, kTypicalArgs[i % std::size(kTypicalArgs)]));
      if (i + 1 == 10'000) after10k = residentMB();
    }
    state.counters["rssMB_10k"] = after10k;
    state.counters["rssMB_1M"] = residentMB();
  }
}
BENCHMARK(BM_MemoryDistinctPids)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace telemetry
