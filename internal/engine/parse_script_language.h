// Which language a script is written in: one of twelve lower-case words,
// from the file's extension or, failing that, from its content.
#pragma once

#include <string_view>

#include "internal/engine/text_scan.h"

namespace engine {

class patternRegistry;

// "powershell", "vbscript", "vba", "batch", "shell", "python", "javascript",
// "php", "perl", "ruby", "hta" or "unknown".

struct scriptLanguage {
  // The extension's language when the extension is a script's; otherwise the
  // first language whose content test holds.
  std::string_view word;
  // The first language, in a fixed order, whose extension or content test
  // holds: content of an earlier language wins over a later extension. The
  // file model was trained on this word.
  std::string_view modelWord;
};

// Both words; each content test runs at most once.
scriptLanguage detectLanguage(const scan& sc, std::string_view path);

// Start-up registration of the content tests (see builtin_patterns.h).
void registerLanguagePatterns(patternRegistry& registry);

}  // namespace engine
