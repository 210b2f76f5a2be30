// Test helper: reads a fixture file whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace engine::testing {

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace engine::testing
