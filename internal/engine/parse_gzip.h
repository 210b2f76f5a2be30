// Gzip files (RFC 1952): the framing is decoded here, the deflate data goes
// through the analysis' bounded inflater, and all members together are capped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

struct gzipInfo {
  std::string originalName;  // from the first member's header
  bool hasName = false;
  // The whole decompressed content; absent unless every member decoded within the cap.
  std::optional<std::string> payload;
};

struct gzipParse {
  Fact group;  // the "gzip" facts group
  gzipInfo info;
};

// The one error for every framing fault of a member.
const base::Error& errGzipCorrupt();

struct gzipMember {
  std::string output;
  std::string_view rest;  // the bytes after the member's trailer
};
// One member; errors: errGzipCorrupt(), or inflateAll's own (errOutputOverLimit() above limit).
base::Result<gzipMember> gunzipMember(const scanCtx& ctx, std::string_view bytes, int64_t limit);
// All members, together at most limit bytes; a zero byte after a member ends the stream.
base::Result<std::string> gunzip(const scanCtx& ctx, std::string_view bytes, int64_t limit);
// The file name stored in the first member's header, when it holds 1 to 1,024 bytes.
std::optional<std::string> gzipOriginalName(std::string_view bytes);

// Raises parseError for fewer than 10 bytes, and deadlineExceeded when cancelled.
gzipParse parseGzip(const scanCtx& ctx, std::string_view bytes);

}  // namespace engine
