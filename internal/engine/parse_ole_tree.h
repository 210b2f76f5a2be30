// The walk of a compound file's directory tree: the streams reachable from the
// root entry, in the order of each storage's sibling tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/engine/parse_ole_tables.h"

namespace engine {

struct oleStream {
  std::string name;
  std::string path;  // storage names above it and its own, joined with "/", root excluded
  int64_t size = 0;
};

// Each entry is visited at most once and storages are followed to depth 16;
// sibling trees of any shape are walked without recursion.
std::vector<oleStream> walkOleTree(const std::vector<oleEntry>& entries);

}  // namespace engine
