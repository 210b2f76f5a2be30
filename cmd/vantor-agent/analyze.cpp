/*
 * Judges files with the engine and turns each result into one JSON line. RunAnalyze builds the
 * engine and hands it to AnalyzePaths, which walks the paths in the order given. For each file the
 * walk runs the analysis, formats the result through AnalyzeLine and writes the line before it
 * goes on.
 */
#include "analyze.h"

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/walk.h"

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
  // Keys are listed in sorted order, and the members above follow it because AnalyzeLine fills the
  // struct by position: moving one means changing that initializer too.
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("ml", &analyzeLine::ml, kOmitEmpty), field("mlScript", &analyzeLine::mlScript, kOmitEmpty),
                  field("partial", &analyzeLine::partial), field("path", &analyzeLine::path),
                  field("rules", &analyzeLine::rules), field("score", &analyzeLine::score),
                  field("type", &analyzeLine::type), field("verdict", &analyzeLine::verdict));
  }
};

// Writes one line for every regular file under root; false when a write failed.
bool walkPath(const engine::Engine& engine, const std::string& root, std::FILE* out) {
  return base::WalkFiles(
      root,
      [&](const std::string& path) {
        // Each line is flushed at once, so a reader of a pipe gets it before the next file is
        // analysed. A short write or a failed flush returns false, which stops this walk.
        const std::string line = AnalyzeLine(path, engine.AnalyzeFile(path, engine::DefaultLimits())) + "\n";
        return std::fwrite(line.data(), 1, line.size(), out) == line.size() && std::fflush(out) == 0;
      },
      [](const std::string&) {});
}

}  // namespace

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
