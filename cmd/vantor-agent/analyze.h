// `vantor-agent analyze PATH...`: judges files with the built-in engine and
// prints one JSON line per file.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "internal/engine/engine.h"

namespace cli {

// One compact JSON object for a file's result, without the line feed.
std::string AnalyzeLine(const std::string& path, const engine::Result& result);

// Walks each path (folders recursively, in lexical order, never following
// symbolic links) and writes a line for every regular file to out. Entries
// that cannot be read and entries that are not regular files are skipped; a
// failed write ends the walk of that path.
void AnalyzePaths(const engine::Engine& engine, const std::vector<std::string>& paths, std::FILE* out);

// The command: builds the default engine (fatal on error) and analyses paths.
void RunAnalyze(const std::vector<std::string>& paths);

}  // namespace cli
