// Scripts and text files: language, size and shape of the text, encoded
// payloads, the script indicators, an obfuscation score and an
// automatic-execution flag, as the "script" group of the facts document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

class patternRegistry;
struct scriptText;

struct scriptParse {
  Fact group;              // the "script" group
  std::string mlLanguage;  // detectLanguage's model word, for the file model
};

// Reads at most the first 4 MiB of bytes as text. textFile is set when format
// detection typed the input "text" rather than "script". head, when given,
// is this analysis's decoded head of the same bytes and is used when it holds
// exactly the inspected bytes (not owned; read only). Never fails on content;
// raises deadlineExceeded when the analysis is cancelled.
scriptParse parseScript(const scanCtx& ctx, std::string_view bytes, std::string_view path, bool textFile,
                        const scriptText* head = nullptr);

struct lineCounts {
  int64_t lines = 0;
  int64_t longest = 0;  // UTF-16 units, without the carriage return of a CRLF ending
};
// 1 plus the number of line feeds, and the longest line.
lineCounts lineStats(std::string_view text);

// Start-up registration of every script pattern: languages, indicators,
// byte escapes (see builtin_patterns.h).
void registerScriptPatterns(patternRegistry& registry);

}  // namespace engine
