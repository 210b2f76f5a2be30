// Helpers shared by the package's tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/clamav/builder.h"

namespace clamav::testing {

// A DB built from (file name, contents) pairs, loaded in order.
inline std::shared_ptr<const DB> buildFrom(const std::vector<std::pair<std::string, std::string>>& files,
                                           bool pua = false) {
  Builder b = NewBuilder(pua);
  for (const auto& [name, text] : files) {
    std::istringstream in(text);
    auto status = b.LoadStream(name, in);
    // A file that fails to load ends the test with the loader's message, so no test runs on a
    // partial database.
    if (!status) throw std::runtime_error(status.error().message());
  }
  return b.Build();
}

inline std::string readFile(const std::string& path) {
  // Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that
  // cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string fixture(const std::string& name) { return readFile(std::string(TESTDATA_DIR) + "/" + name); }

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // unsigned char keeps the shift from going negative for bytes of 0x80 and above; 0xFE gives 15
  // and 14, hence "fe".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace clamav::testing
