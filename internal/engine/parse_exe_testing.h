// Helpers shared by the PE and ELF parser tests.
#pragma once

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/engine/facts_value.h"

namespace engine::exetest {

// The bytes of testdata/relative.
inline std::string readFixture(const std::string& relative) {
  return base::testing::ReadFile(std::string(TESTDATA_DIR) + "/" + relative);
}

// The member names of an object, in order, joined by blanks as the facts schema lists them.
inline std::string keysOf(const Fact& object) {
  std::string keys;
  for (const auto& [k, v] : object.asObject()) keys += (keys.empty() ? "" : " ") + k;
  return keys;
}

inline std::vector<std::string> textsOf(const Fact& list) {
  std::vector<std::string> out;
  for (const auto& item : list.asList()) out.push_back(item.asString());
  return out;
}

inline void put16(std::string& bytes, size_t at, uint16_t v, bool bigEndian = false) {
  for (int i = 0; i < 2; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (bigEndian ? 1 - i : i)));
}
inline void put32(std::string& bytes, size_t at, uint32_t v, bool bigEndian = false) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (bigEndian ? 3 - i : i)));
}
inline void put64(std::string& bytes, size_t at, uint64_t v, bool bigEndian = false) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * (bigEndian ? 7 - i : i)));
}

}  // namespace engine::exetest
