// Build and scan throughput of the matcher on a generated database of 100,000+
// body and hash signatures over this machine's /usr/bin and /usr/lib, beside
// clamscan with the same database and files, and the time, answer and peak
// memory of scanning a 100 MiB file of zeros, one of programs, a file crafted
// against many gapped signatures, 100 MiB files of one pattern repeated and
// files of 25 to 100 MiB of the gapped bodies' first segments at irregular
// places.
// Run pinned to one core:
//   taskset -c 0 ./clamav_bench
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <random>
#include <sstream>

#include "internal/base/encoding.h"
#include "internal/base/exec.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/clamav/body_compiler.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/cache.h"
#include "internal/clamav/clamav_testing.h"

namespace {

constexpr int kBodySigs = 60000;
constexpr int kHashSigs = 40000;
constexpr int kRealSigs = 200;  // taken from corpus files, so that there are detections to compare
constexpr int64_t kCorpusBytes = 250LL << 20;

struct corpus {
  std::vector<std::string> paths;
  int64_t bytes = 0;
};

const corpus& files() {
  static const corpus c = [] {
    corpus c;
    std::vector<std::string> all;
    for (const char* root : {"/usr/bin", "/usr/lib"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_symlink() || !it->is_regular_file()) continue;
        all.push_back(it->path().string());
      }
    }
    std::sort(all.begin(), all.end());
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    for (const std::string& p : all) {
      struct stat st;
      if (stat(p.c_str(), &st) != 0 || st.st_size == 0 || st.st_size > (16 << 20)) continue;
      if (c.bytes + st.st_size > kCorpusBytes) continue;
      c.paths.push_back(p);
      c.bytes += st.st_size;
    }
    return c;
  }();
  return c;
}

// Database files by name: random bodies and hashes, plus signatures made from corpus files.
const std::map<std::string, std::string>& database() {
  static const std::map<std::string, std::string> db = [] {
    std::mt19937_64 rng(42);
    auto randomHex = [&](int n) {
      std::string bytes;
      for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>('!' + rng() % 90));
      return base::HexEncode(bytes);
    };
    std::string ndb, hdb;
    for (int i = 0; i < kBodySigs; ++i) {
      std::string body = randomHex(6 + static_cast<int>(rng() % 10));
      switch (i % 4) {
        case 1: body = body.substr(0, 8) + "??" + body.substr(10); break;
        case 2: body = body.substr(0, 8) + "{2-8}" + randomHex(4); break;
        case 3: body = body.substr(0, 8) + "*" + randomHex(5); break;
      }
      ndb += "Bench.Body." + std::to_string(i) + ":0:*:" + body + "\n";
    }
    for (int i = 0; i < kHashSigs; ++i) {
      std::string md5 = randomHex(16).substr(0, 32);
      hdb += md5 + ":" + std::to_string(1000 + rng() % 1000000) + ":Bench.Hash." + std::to_string(i) + "\n";
    }
    const corpus& c = files();
    for (int i = 0; i < kRealSigs && i < static_cast<int>(c.paths.size()); ++i) {
      const std::string& path = c.paths[(i * 7919) % c.paths.size()];
      std::string data = base::ReadFile(path).value_or("");
      if (i % 2 == 0) {
        hdb += base::Md5Hex(data) + ":" + std::to_string(data.size()) + ":Bench.Real.Hash." + std::to_string(i) + "\n";
      } else if (data.size() >= 4096) {
        // 24 bytes from the middle of the file, with one wildcard; only bodies
        // inside the supported subset (e.g. not all padding) are kept.
        std::string h = base::HexEncode(std::string_view(data).substr(data.size() / 2, 24));
        std::string body = h.substr(0, 20) + "??" + h.substr(22);
        if (clamav::compileBody(body, false, false))
          ndb += "Bench.Real.Body." + std::to_string(i) + ":0:*:" + body + "\n";
      }
    }
    return std::map<std::string, std::string>{{"bench.ndb", ndb}, {"bench.hdb", hdb}};
  }();
  return db;
}

std::shared_ptr<const clamav::DB> build() {
  clamav::Builder b = clamav::NewBuilder(false);
  for (const auto& [name, text] : database()) {
    std::istringstream in(text);
    (void)b.LoadStream(name, in);
  }
  return b.Build();
}

void BM_Build(benchmark::State& state) {
  database();
  for (auto _ : state) benchmark::DoNotOptimize(build());
  auto db = build();
  state.counters["tablesMiB"] = static_cast<double>(db->MemoryBytes()) / (1 << 20);
  state.counters["signatures"] =
      static_cast<double>(db->Stats.Hashes + db->Stats.SectionHashes + db->Stats.Bodies + db->Stats.Logical);
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond)->Iterations(3);

std::map<std::string, std::string> scanAll(const clamav::DB& db) {
  std::map<std::string, std::string> hits;
  for (const std::string& path : files().paths) {
    auto r = db.ScanFile(path);
    if (r && *r) hits[path] = (*r)->Name;
  }
  return hits;
}

void BM_ScanCorpus(benchmark::State& state) {
  auto db = build();
  for (auto _ : state) benchmark::DoNotOptimize(scanAll(*db));
  state.SetBytesProcessed(state.iterations() * files().bytes);
  state.counters["files"] = static_cast<double>(files().paths.size());
}
BENCHMARK(BM_ScanCorpus)->Unit(benchmark::kMillisecond)->Iterations(2);

// The database written once as a compiled cache, and mapped back.
const std::string& cachePath() {
  static const std::string path = [] {
    std::string p = "/tmp/clamav-bench-cache/compiled.svclam";
    if (auto written = build()->WriteCache(p); !written) std::fprintf(stderr, "%s\n", written.error().message().c_str());
    return p;
  }();
  return path;
}

std::shared_ptr<const clamav::DB> mapped() {
  auto db = clamav::OpenCache(cachePath());
  if (!db) std::fprintf(stderr, "%s\n", db.error().message().c_str());
  return *db;
}

void BM_OpenCache(benchmark::State& state) {
  cachePath();
  for (auto _ : state) benchmark::DoNotOptimize(mapped());
}
BENCHMARK(BM_OpenCache)->Unit(benchmark::kMillisecond);

void BM_ScanCorpusMapped(benchmark::State& state) {
  auto db = mapped();
  for (auto _ : state) benchmark::DoNotOptimize(scanAll(*db));
  state.SetBytesProcessed(state.iterations() * files().bytes);
  state.counters["files"] = static_cast<double>(files().paths.size());
}
BENCHMARK(BM_ScanCorpusMapped)->Unit(benchmark::kMillisecond)->Iterations(2);

// clamscan over the same database and files; returns seconds and its detections.
double runClamscan(const std::string& dbDir, const std::string& list,
                   std::map<std::string, std::set<std::string>>* hits) {
  std::vector<std::string> argv = {"clamscan", "--no-summary", "--scan-archive=no"};
  if (hits) argv.push_back("--allmatch");
  argv.insert(argv.end(), {"-d", dbDir, "-f", list});
  auto start = std::chrono::steady_clock::now();
  // clamscan's exit status says whether it found something; only its lines count.
  base::RunOutput out = base::Run(base::Context(), {.argv = argv});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::istringstream lines(out.out);
  for (std::string s; hits && std::getline(lines, s);) {
    const std::string tail = ".UNOFFICIAL FOUND";
    size_t colon = s.rfind(": ");
    if (colon != std::string::npos && s.ends_with(tail))
      (*hits)[s.substr(0, colon)].insert(s.substr(colon + 2, s.size() - colon - 2 - tail.size()));
  }
  return seconds;
}

void compareWithClamscan() {
  std::string dir = "/tmp/clamav-bench-db";
  std::filesystem::create_directories(dir + "/db");
  for (const auto& [name, text] : database()) std::ofstream(dir + "/db/" + name) << text;
  std::ofstream(dir + "/list") << [] {
    std::string s;
    for (const std::string& p : files().paths) s += p + "\n";
    return s;
  }();
  std::ofstream(dir + "/one") << "x";
  std::ofstream(dir + "/onelist") << dir + "/one\n";

  // Timing as a user runs it (first hit per file); detections with --allmatch,
  // since this matcher reports one signature per file and clamscan may pick another.
  double loadOnly = runClamscan(dir + "/db", dir + "/onelist", nullptr);
  double total = runClamscan(dir + "/db", dir + "/list", nullptr);
  std::map<std::string, std::set<std::string>> theirs;
  runClamscan(dir + "/db", dir + "/list", &theirs);

  auto db = build();
  auto start = std::chrono::steady_clock::now();
  auto ours = scanAll(*db);
  if (scanAll(*mapped()) != ours) std::printf("the mapped cache scans differently from the built database\n");
  double ourScan = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double mb = static_cast<double>(files().bytes) / (1 << 20);
  double theirScan = total - loadOnly;
  std::printf("database: %lld signatures (%lld bodies, %lld hashes), tables %.1f MiB\n",
              static_cast<long long>(db->Stats.Bodies + db->Stats.Hashes), static_cast<long long>(db->Stats.Bodies),
              static_cast<long long>(db->Stats.Hashes), static_cast<double>(db->MemoryBytes()) / (1 << 20));
  std::printf("corpus: %zu files, %.1f MiB\n", files().paths.size(), mb);
  std::printf("clamscan: %.2f s total, %.2f s database load, %.2f s scanning => %.1f MiB/s\n", total, loadOnly,
              theirScan, mb / theirScan);
  std::printf("ours:     %.2f s scanning => %.1f MiB/s (ratio %.2fx)\n", ourScan, mb / ourScan,
              (mb / ourScan) / (mb / theirScan));
  size_t differ = 0;
  for (const auto& [path, names] : theirs) {
    auto it = ours.find(path);
    if (it != ours.end() && names.contains(it->second)) continue;
    ++differ;
    std::printf("  clamscan only: %s %s (ours: %s)\n", path.c_str(), names.begin()->c_str(),
                it == ours.end() ? "-" : it->second.c_str());
  }
  for (const auto& [path, name] : ours) {
    if (theirs.contains(path)) continue;
    ++differ;
    std::printf("  ours only: %s %s\n", path.c_str(), name.c_str());
  }
  std::printf("detections: ours %zu files, clamscan %zu files, %zu differences\n", ours.size(), theirs.size(), differ);
  if (!getenv("KEEP_BENCH_DB")) {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all("/tmp/clamav-bench-cache");
  }
}

// A 100 MiB file of zeros, the largest the matcher scans.
const std::string& zerosPath() {
  static const std::string path = [] {
    std::string p = "/tmp/clamav-bench-zeros";
    std::ofstream(p, std::ios::binary) << std::string(100 << 20, '\0');
    return p;
  }();
  return path;
}

void BM_ScanZeros(benchmark::State& state) {
  auto db = build();
  for (auto _ : state) benchmark::DoNotOptimize(db->ScanFile(zerosPath()));
  state.SetBytesProcessed(state.iterations() * (int64_t{100} << 20));
}
BENCHMARK(BM_ScanZeros)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory of one scan of path, measured in a child process so
// that nothing else this program did counts: the child's peak before the scan
// (the database and the program) and after it; and the scan's answer.
void reportScanPeak(const clamav::DB& db, const std::string& label, const std::string& path) {
  int pipes[2];
  if (::pipe(pipes) != 0) return;
  ::malloc_trim(0);  // the child's peak starts at this process's resident set
  pid_t child = ::fork();
  if (child == 0) {
    struct rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto scanned = db.ScanFile(path);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    long figures[3] = {before.ru_maxrss, after.ru_maxrss, static_cast<long>(ms)};
    std::string answer = !scanned ? "ERROR " + scanned.error().message() : *scanned ? (*scanned)->Name : "OK";
    (void)!::write(pipes[1], figures, sizeof figures);
    (void)!::write(pipes[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipes[1]);
  long figures[3] = {};
  bool got = ::read(pipes[0], figures, sizeof figures) == static_cast<ssize_t>(sizeof figures);
  char answer[256];
  ssize_t n = got ? ::read(pipes[0], answer, sizeof answer) : 0;
  ::close(pipes[0]);
  ::waitpid(child, nullptr, 0);
  if (!got) return;
  std::printf("%s: %ld ms, %s; peak memory %.1f MiB before the scan, %.1f MiB after (+%.1f MiB)\n", label.c_str(),
              figures[2], std::string(answer, static_cast<size_t>(std::max<ssize_t>(n, 0))).c_str(),
              figures[0] / 1024.0, figures[1] / 1024.0, (figures[1] - figures[0]) / 1024.0);
}

void reportPeaks() {
  auto db = build();
  reportScanPeak(*db, "100 MiB of zeros", zerosPath());
  // The largest corpus files, back to back up to 100 MiB: a real file of the largest size scanned.
  std::string real = "/tmp/clamav-bench-real", bytes;
  std::vector<std::string> paths = files().paths;
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::file_size(a) > std::filesystem::file_size(b);
  });
  for (const std::string& p : paths) {
    if (bytes.size() >= (100 << 20)) break;
    bytes += base::ReadFile(p).value_or("");
  }
  bytes.resize(std::min<size_t>(bytes.size(), 100 << 20));
  std::ofstream(real, std::ios::binary) << bytes;
  bytes = std::string();
  reportScanPeak(*db, "100 MiB of programs", real);
  std::filesystem::remove(real);
  std::filesystem::remove(zerosPath());
}

// A file crafted against 10,000 signatures of two segments, each first one
// 64 times, with 32 MiB of text after: found at once, not searched pattern by
// pattern to the end.
void reportCrafted() {
  const clamav::testing::craftedFile crafted = clamav::testing::manyPatternsWithManyHits(10000, 32 << 20);
  clamav::Builder b = clamav::NewBuilder(false);
  std::istringstream in(crafted.ndb);
  (void)b.LoadStream("crafted.ndb", in);
  const std::string path = "/tmp/clamav-bench-crafted";
  std::ofstream(path, std::ios::binary) << crafted.data;
  reportScanPeak(*b.Build(), "crafted file of " + std::to_string(crafted.data.size() >> 20) + " MiB", path);
  std::filesystem::remove(path);
}

// The bytes of the database's bodies without a wildcard: its plain bodies,
// and the first segments of its gapped ones, in the database's order.
struct bodyBytes {
  std::vector<std::string> plain, firsts;
};
const bodyBytes& benchBodies() {
  static const bodyBytes bodies = [] {
    bodyBytes out;
    std::istringstream lines(database().at("bench.ndb"));
    for (std::string line; std::getline(lines, line);) {
      std::string body = line.substr(line.rfind(':') + 1);
      size_t gap = body.find_first_of("{*");
      if (body.find('?') != std::string::npos) continue;
      if (gap == std::string::npos) out.plain.push_back(base::HexDecode(body).value_or(""));
      else out.firsts.push_back(base::HexDecode(body.substr(0, gap)).value_or(""));
    }
    return out;
  }();
  return bodies;
}

// 100 MiB files of one pattern repeated, of periods 1 to 64 bytes, from the
// database's own bodies: plain ones, which a period of their length holds,
// and the first segments of gapped ones without their second, which hit at
// every period while no signature completes.
void reportPeriodic() {
  auto db = build();
  std::string plain, firsts;
  for (const std::string& body : benchBodies().plain) plain += body;
  for (const std::string& first : benchBodies().firsts) firsts += first;
  const std::string path = "/tmp/clamav-bench-periodic";
  for (size_t period : {1, 2, 3, 4, 5, 7, 8, 12, 16, 24, 31, 32, 48, 63, 64}) {
    for (const auto& [kind, source] :
         {std::pair<const char*, const std::string&>{"plain bodies", plain}, {"first segments", firsts}}) {
      const std::string unit = source.substr(0, period);
      std::string bytes;
      bytes.reserve(100 << 20);
      while (bytes.size() < (100 << 20)) bytes += unit;
      bytes.resize(100 << 20);
      std::ofstream(path, std::ios::binary) << bytes;
      reportScanPeak(*db, "period " + std::to_string(period) + " of " + kind, path);
    }
  }
  std::filesystem::remove(path);
}

// Files of the gapped bodies' first segments drawn at random, each after 0
// to 3 bytes of 0x01, then the bytes of a plain body: millions of
// occurrences at no fixed stride, none completed. The answer is that body,
// and the scan's peak memory is the same for every size.
void reportIrregular() {
  auto db = build();
  const std::vector<std::string>& firsts = benchBodies().firsts;
  const std::string& plain = benchBodies().plain.front();
  const std::string path = "/tmp/clamav-bench-irregular";
  std::mt19937 rng(12);
  for (size_t mib : {25, 50, 100}) {
    std::string bytes;
    bytes.reserve(mib << 20);
    size_t copies = 0;
    while (bytes.size() + 64 < (mib << 20)) {
      bytes.append(rng() % 4, '\x01');
      bytes += firsts[rng() % firsts.size()];
      ++copies;
    }
    bytes += "\x01" + plain;
    std::ofstream(path, std::ios::binary) << bytes;
    reportScanPeak(*db, std::to_string(mib) + " MiB, " + std::to_string(copies) + " first segments at irregular places",
                   path);
  }
  std::filesystem::remove(path);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  reportPeaks();
  reportCrafted();
  reportPeriodic();
  reportIrregular();
  compareWithClamscan();
  benchmark::Shutdown();
  return 0;
}
