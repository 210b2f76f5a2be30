// The head of one script decoded, folded and its literals listed once, so
// that every part of one analysis that reads that same head shares the work.
// Made per analysis and read-only once made: any number of threads may read
// it; nothing outlives the analysis that made it.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/engine/text.h"
#include "internal/engine/text_scan.h"

namespace engine {

struct scriptText {
  size_t bytes = 0;     // how many input bytes were decoded
  decodedText decoded;  // the head as text
  scan sc;              // the decoded text under the built-in patterns' literals
};

scriptText newScriptText(std::string_view head);

// head when it decoded exactly the bytes of prefix (a head of the same
// input), else nothing: a consumer that reads a different length decodes its own.
inline const scriptText* sameHead(const scriptText* head, std::string_view prefix) {
  return head != nullptr && head->bytes == prefix.size() ? head : nullptr;
}

}  // namespace engine
