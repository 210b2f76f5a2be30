/*
 * Loads a signature database, scans the named paths one after another and reports what was found.
 * Clamscan parses the flags, takes the database from the cache or builds it from the folder, and
 * hands it to a scanner whose counters run on over all paths and decide the summary and the exit
 * status. Results and the summary go to standard output, errors and the --stats line to standard
 * error.
 */
#include "clamscan.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common_flags.h"
#include "internal/base/errno_error.h"
#include "internal/base/flags.h"
#include "internal/base/json.h"
#include "internal/base/walk.h"
#include "internal/clamav/builder.h"
#include "internal/clamav/cache.h"

namespace cli {

namespace {

using clock = std::chrono::steady_clock;

struct options {
  std::string database = DefaultSignatures();
  bool infected = false;
  bool recursive = false;
  bool noSummary = false;
  bool stats = false;
  bool pua = false;
  // Empty means that no compiled cache is read or written.
  std::string cache;
};

// The --stats line; fields in sorted key order, as the common JSON options write maps.
struct statsLine {
  int64_t files = 0;
  int64_t found = 0;
  int64_t heapMB = 0;
  int64_t loadMs = 0;
  int64_t scanMs = 0;
  clamav::Stats signatures;
  int64_t sysMB = 0;
  int64_t tablesMB = 0;

  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("files", &statsLine::files), field("found", &statsLine::found),
                  field("heapMB", &statsLine::heapMB), field("loadMs", &statsLine::loadMs),
                  field("scanMs", &statsLine::scanMs), field("signatures", &statsLine::signatures),
                  field("sysMB", &statsLine::sysMB), field("tablesMB", &statsLine::tablesMB));
  }
};

// Scans paths and adds up the results. It keeps references to the database and the options, so
// both must outlive it.
class scanner {
 public:
  scanner(const clamav::DB& db, const options& opts) : db_(db), opts_(opts) {}

  void path(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link named on the command line is never walked as a
    // folder, even with -r; it goes to file() like a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: %s ERROR\n", path.c_str(), base::ErrnoError("lstat " + path, errno).message().c_str());
      ++errors;
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      if (opts_.recursive) walk(path);
      return;
    }
    file(path);
  }

  // files counts every scan attempted, also those that fail or are refused for size. errors also
  // counts paths and entries that could not be read, so it can exceed files.
  int64_t files = 0, found = 0, errors = 0;
  clock::duration scanTime{};

 private:
  // Folders in lexical order of names; links and special files are passed
  // over, and entries that cannot be read count as errors without a word.
  void walk(const std::string& folder) {
    base::WalkFiles(
        folder,
        [this](const std::string& path) {
          file(path);
          // A file that fails has been counted by file(), and the walk goes on with the next.
          return true;
        },
        [this](const std::string&) { ++errors; });
  }

  void file(const std::string& path) {
    ++files;
    auto start = clock::now();
    // Three outcomes: an error, a match, or an empty value when nothing matched. Only the time
    // spent in this call counts as scan time.
    auto result = db_.ScanFile(path);
    scanTime += clock::now() - start;
    if (!result) {
      // A file over the size limit is reported as OK with a note and counts neither as found nor
      // as an error, so it leaves the exit status alone.
      if (result.error().Is(clamav::ErrTooLarge())) {
        if (!opts_.infected) std::printf("%s: OK (demasiado grande)\n", path.c_str());
        return;
      }
      std::fprintf(stderr, "%s: %s ERROR\n", path.c_str(), result.error().message().c_str());
      ++errors;
    } else if (*result) {
      std::printf("%s: %s FOUND\n", path.c_str(), (*result)->Name.c_str());
      ++found;
    } else if (!opts_.infected) {
      std::printf("%s: OK\n", path.c_str());
    }
  }

  const clamav::DB& db_;
  const options& opts_;
};

// Whole milliseconds, rounded towards zero: 1.9 ms gives 1.
int64_t milliseconds(clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

constexpr int64_t kMiB = 1 << 20;

// The tables grow by doubling while the database loads, and each file's
// buffer is freed after its scan. Blocks of over 128 KiB would each be a
// fresh mapping, every page of it a page fault; from the heap, memory freed
// is used again. This process ends after one scan, so nothing is held long.
void keepLargeBlocksInTheHeap() {
#ifdef M_MMAP_THRESHOLD
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

}  // namespace

// Replaces the state file's name with "clamav": a state file /a/b/state would give /a/b/clamav.
std::string DefaultSignatures() { return (std::filesystem::path(kDefaultStatePath).parent_path() / "clamav").string(); }

int Clamscan(const std::vector<std::string>& args) {
  options opts;
  base::FlagSet set("clamscan");
  set.String("database", &opts.database, "carpeta con main.cvd, daily.cvd o .cld");
  set.String("d", &opts.database, "igual que --database");
  set.Bool("infected", &opts.infected, "solo imprime lo detectado");
  set.Bool("i", &opts.infected, "igual que --infected");
  set.Bool("recursive", &opts.recursive, "entra en carpetas");
  set.Bool("r", &opts.recursive, "igual que --recursive");
  set.Bool("no-summary", &opts.noSummary, "sin resumen");
  set.Bool("stats", &opts.stats, "imprime en JSON memoria y tiempos de carga");
  set.Bool("pua", &opts.pua, "carga también las firmas de aplicaciones no deseadas");
  set.String("cache", &opts.cache, "base compilada: se usa si existe y se crea si no");
  // A bad flag or -h ends here, before any database is touched.
  if (auto status = set.ParseOrStatus(args)) return *status;
  auto start = clock::now();
  // Must come before the database is loaded, since the threshold applies only to blocks allocated
  // after it is set.
  keepLargeBlocksInTheHeap();

  std::shared_ptr<const clamav::DB> db;
  if (!opts.cache.empty()) {
    // A cache that is missing or does not open is no error: db stays null and the build below
    // writes a new one.
    if (auto opened = clamav::OpenCache(opts.cache)) db = *opened;
  }
  if (!db) {
    clamav::Builder builder = clamav::NewBuilder(opts.pua);
    if (auto loaded = builder.LoadDir(opts.database, false); !loaded) {
      std::fprintf(stderr, "ClamAV: %s\n", loaded.error().message().c_str());
      return 2;
    }
    db = builder.Build();
    if (!opts.cache.empty()) {
      // A failed cache write ends the command before anything is scanned, although the database
      // itself is ready.
      if (auto written = db->WriteCache(opts.cache); !written) {
        std::fprintf(stderr, "ClamAV: %s\n", written.error().message().c_str());
        return 2;
      }
    }
  }
  auto loadTime = clock::now() - start;

  scanner scan(*db, opts);
  for (const std::string& path : set.remaining()) scan.path(path);

  if (opts.stats) {
    // Read after the scans. uordblks is heap memory in use, arena all memory of the heap, and
    // hblkhd the blocks mapped on their own, which count towards both figures.
    struct mallinfo2 heap = ::mallinfo2();
    statsLine line{.files = scan.files,
                   .found = scan.found,
                   .heapMB = static_cast<int64_t>((heap.uordblks + heap.hblkhd) / kMiB),
                   .loadMs = milliseconds(loadTime),
                   .scanMs = milliseconds(scan.scanTime),
                   .signatures = db->Stats,
                   .sysMB = static_cast<int64_t>((heap.arena + heap.hblkhd) / kMiB),
                   .tablesMB = db->MemoryBytes() / kMiB};
    std::fprintf(stderr, "%s\n", base::json::Marshal(line).c_str());
  }
  if (!opts.noSummary) {
    // Unlike scanMs, this covers the whole command since the flags were parsed, loading included.
    double seconds = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("\n----------- SCAN SUMMARY -----------\nScanned files: %lld\nInfected files: %lld\nTime: %.3f sec\n",
                static_cast<long long>(scan.files), static_cast<long long>(scan.found), seconds);
  }
  std::fflush(stdout);
  // An error outranks a find: one infected file and one unreadable file give 2, not 1.
  return scan.errors > 0 ? 2 : scan.found > 0 ? 1 : 0;
}

}  // namespace cli
