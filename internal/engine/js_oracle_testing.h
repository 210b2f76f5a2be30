// Test helper: runs testdata/regex/oracle.js under node and returns its output
// lines. Tests skip when node is not installed.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace engine::testing {

inline std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

inline std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

inline bool haveNode() { return std::system("node --version >/dev/null 2>&1") == 0; }

// Feeds input (lines in oracle.js's format) to node; nullopt when node failed.
inline std::optional<std::vector<std::string>> runOracle(const std::string& input) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("vantor-oracle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path in = dir / "in.txt", out = dir / "out.txt";
  std::ofstream(in) << input;
  std::string cmd = "node " + std::string(TESTDATA_DIR) + "/regex/oracle.js " + in.string() + " " + out.string();
  int rc = std::system(cmd.c_str());
  std::vector<std::string> lines;
  if (rc == 0) {
    std::ifstream f(out);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
  }
  fs::remove_all(dir);
  if (rc != 0) return std::nullopt;
  return lines;
}

}  // namespace engine::testing
