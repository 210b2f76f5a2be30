// The format parsers extractFacts chooses from by detected type. A parser
// plugs in with one entry in the table of extract_parsers.cpp.
#pragma once

#include <array>
#include <string_view>

#include "internal/engine/extract.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct scriptText;

struct parserInput {
  const scanCtx& ctx;
  std::string_view bytes;
  std::string_view path;
  std::string_view type;  // the detected type
  // The decoded head of a script or text file, shared with the family search; else null.
  const scriptText* head = nullptr;
};

// Where a parser runs relative to the look for a ZIP archive appended to the
// input, which decides the order of file.parsed.
enum class parserStage { kBeforeAppendedZip, kAfterAppendedZip };

struct formatParser {
  std::array<std::string_view, 2> types;  // detected types it parses; the second may be empty
  std::string_view key;                   // its group's key in the document
  parserStage stage;
  // Returns the group and puts the parser's member list or language into out.
  // Raises on failure (parseError or any other exception).
  Fact (*parse)(const parserInput& in, extracted& out);
};

// The parser of a detected type, or nullptr.
const formatParser* parserFor(std::string_view type);

}  // namespace engine
