// Test helper: runs testdata/regex/oracle.js under node and returns its output
// lines.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/tools.h"
#include "internal/base/unicode.h"
#include "internal/engine/text_scan.h"

namespace engine::testing {

// True when t holds a line end other than "\n": "\r", U+2028 or U+2029.
inline bool hasOtherLineEnd(std::string_view t) {
  return t.find('\r') != t.npos || t.find("\xE2\x80\xA8") != t.npos || t.find("\xE2\x80\xA9") != t.npos;
}

// Byte offsets of matches in text written as node reports them: " start:end"
// in UTF-16 units.
inline std::string unitSpans(const std::string& text, const std::vector<matchSpan>& spans) {
  std::string out;
  for (const matchSpan& m : spans)
    out += " " + std::to_string(base::UTF16Length(std::string_view(text).substr(0, m.start))) + ":" +
           std::to_string(base::UTF16Length(std::string_view(text).substr(0, m.end)));
  return out;
}

// Feeds input (lines in oracle.js's format) to node and returns its output
// lines; nullopt, with the failure recorded, when node failed. Callers first
// VANTOR_REQUIRE_TOOL("node").
inline std::optional<std::vector<std::string>> runOracle(const std::string& input) {
  base::testing::TempDir dir("vantor-oracle");
  const std::string in = dir.Write("in.txt", input), out = dir.Path("out.txt");
  auto node = base::testing::RunTool({"node", std::string(TESTDATA_DIR) + "/regex/oracle.js", in, out});
  if (!node.status) {
    ADD_FAILURE() << "node: " << node.status.error().message() << "\n" << node.err;
    return std::nullopt;
  }
  std::vector<std::string> lines;
  std::istringstream text(base::testing::ReadFile(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace engine::testing
