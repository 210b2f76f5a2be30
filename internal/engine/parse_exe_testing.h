// Helpers shared by the PE and ELF parser tests.
#pragma once

#include <string>
#include <vector>

#include "internal/engine/facts_testing.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/inflate_testing.h"

namespace engine::exetest {

using testing::keysOf;
using testing::readFixture;
using testing::texts;

// Writes v byte by byte, whatever the host's own order: 0x1234 gives 34 12, or 12 34 with
// bigEndian. It overwrites in place and never grows the string, so the caller must have made room
// for the whole value at that offset.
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
