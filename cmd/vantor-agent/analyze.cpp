#include "analyze.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace cli {
namespace {

// One line of output per analysed file.
struct analyzeLine {
  std::optional<engine::MLScore> ml;
  std::optional<engine::MLScore> mlScript;
  bool partial = false;
  std::string path;
  std::vector<std::string> rules;
  int64_t score = 0;
  std::string type;
  std::string verdict;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("ml", &analyzeLine::ml, kOmitEmpty), field("mlScript", &analyzeLine::mlScript, kOmitEmpty),
                  field("partial", &analyzeLine::partial), field("path", &analyzeLine::path),
                  field("rules", &analyzeLine::rules), field("score", &analyzeLine::score),
                  field("type", &analyzeLine::type), field("verdict", &analyzeLine::verdict));
  }
};

// The names in a folder, sorted by their bytes; none when it cannot be read.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Depth-first in lexical order, with an explicit stack so that deep trees
// cannot exhaust the call stack. Returns false when a write failed.
bool walkPath(const engine::Engine& engine, const std::string& root, std::FILE* out) {
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      std::vector<std::string> names = sortedEntries(path);
      for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(join(path, *it));
      continue;
    }
    if (!S_ISREG(info.st_mode)) continue;
    const std::string line = AnalyzeLine(path, engine.AnalyzeFile(path, AnalyzeLimits())) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) return false;
  }
  return true;
}

}  // namespace

engine::Limits AnalyzeLimits() { return {32 << 20, 8 << 20, 2 << 20, std::chrono::seconds(30)}; }

std::string AnalyzeLine(const std::string& path, const engine::Result& result) {
  analyzeLine line{result.ML, result.ScriptML, result.Partial, path, {}, result.Score, result.FileType, result.Verdict};
  for (const engine::Detection& d : result.Detections) line.rules.push_back(d.ID);
  return base::json::Marshal(line);
}

void AnalyzePaths(const engine::Engine& engine, const std::vector<std::string>& paths, std::FILE* out) {
  for (const std::string& path : paths) walkPath(engine, path, out);
}

void RunAnalyze(const std::vector<std::string>& paths) {
  base::Result<engine::Engine> engine = engine::NewDefault();
  if (!engine) base::Fatal(engine.error().message());
  AnalyzePaths(*engine, paths, stdout);
}

}  // namespace cli
