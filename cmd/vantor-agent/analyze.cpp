#include "analyze.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace cli {
namespace {

void writeScore(base::json::Writer& w, const engine::MLScore& s) {
  w.BeginObject();
  w.Key("model");
  w.String(s.Model);
  w.Key("probability");
  w.Double(s.Probability);
  w.Key("suspicious");
  w.Double(s.Suspicious);
  w.Key("malicious");
  w.Double(s.Malicious);
  w.Key("level");
  w.String(s.Level);
  if (!s.Top.empty()) {
    w.Key("top");
    w.BeginArray();
    for (const std::string& t : s.Top) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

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
  base::json::Writer w;
  w.BeginObject();
  if (result.ML) {
    w.Key("ml");
    writeScore(w, *result.ML);
  }
  if (result.ScriptML) {
    w.Key("mlScript");
    writeScore(w, *result.ScriptML);
  }
  w.Key("partial");
  w.Bool(result.Partial);
  w.Key("path");
  w.String(path);
  w.Key("rules");
  w.BeginArray();
  for (const engine::Detection& d : result.Detections) w.String(d.ID);
  w.EndArray();
  w.Key("score");
  w.Int(result.Score);
  w.Key("type");
  w.String(result.FileType);
  w.Key("verdict");
  w.String(result.Verdict);
  w.EndObject();
  return w.Take();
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
