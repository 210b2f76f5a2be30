// The facts document of one input: format, the one parser the format calls
// for, an archive appended to executables and scripts, and the groups every
// input has (file, path, strings, families, embedded, signature, heuristics).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/engine/byte_stats.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/parse_gzip.h"
#include "internal/engine/parse_tar.h"
#include "internal/engine/parse_zip_entry.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct scriptText;

struct extracted {
  Fact facts;
  // A script or text file's decoded head, for the script model; else null.
  std::shared_ptr<const scriptText> script;
  // The language the script parser reports for the file model; empty when it did not run or failed.
  std::string mlLanguage;
  // Byte counts of the input's head, shared by the file group and the file model.
  byteCounts headCounts{};
  // Member lists for the archive walk, from the parser that found them.
  std::optional<zipInfo> zip;
  std::optional<tarInfo> tar;
  std::optional<gzipInfo> gzip;
};

// size is the whole file's size (bytes may be fewer), sha256 its hash text
// (empty when not read whole), path the name the groups report. Raises
// deadlineExceeded when the analysis is cancelled; a parser's failure only
// nulls its group.
extracted extractFacts(const scanCtx& ctx, std::string_view bytes, int64_t size, std::string_view sha256,
                       std::string_view path);

}  // namespace engine
