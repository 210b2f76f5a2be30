// What the stream names of a compound file say: the document kind, VBA macro
// storage and modules, and embedded OLE objects.
#pragma once

#include <string>
#include <vector>

#include "internal/engine/parse_ole_tree.h"

namespace engine {

struct oleClasses {
  std::string kind;  // "word", "excel", "powerpoint", "msi" or "unknown"
  bool macroStorage = false;
  std::vector<std::string> macroModuleNames;  // stream paths
  std::vector<std::string> embeddedObjects;   // stream paths
};

oleClasses classifyOleStreams(const std::vector<oleStream>& streams);

}  // namespace engine
