// Printable text carried inside binary files: the runs that commands, URLs
// and host names leave in executables, in single bytes and in UTF-16LE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

struct extractedStrings {
  std::string text;   // the runs in order, one line feed between two runs
  int64_t count = 0;  // runs emitted
};

// Runs of at least 4 printable bytes (tab, line feed, carriage return,
// 0x20..0x7E) of the first maxBytes bytes, then runs of at least 4 such
// characters stored as UTF-16LE units at even offsets. Stops as soon as
// maxCount runs were emitted.
extractedStrings extractStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount);
// The count extractStrings gives, without building the text.
int64_t countStrings(std::string_view bytes, int64_t maxBytes, int64_t maxCount);

// UTF-16 units of a UTF-8 text: a character above U+FFFF counts 2, and each
// byte that does not begin a valid sequence counts 1.
int64_t utf16Len(std::string_view bytes);

}  // namespace engine
