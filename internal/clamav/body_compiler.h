// The hexadecimal body notation of ClamAV signatures, compiled into segments:
// gap-free pieces with a byte program and the anchor window the index files
// them under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/clamav/tables.h"

namespace clamav {

enum : uint8_t {
  kTokenLiteral = 0,
  kTokenNibble = 1,
  kTokenSkip = 2,
  kTokenAlternatives = 3,
  kTokenGap = 4,
};

// One element of a body. Alternatives keep their bytes in the owning
// tokenList (altAt, count * width bytes) so that a long body stays compact.
struct token {
  uint8_t kind = kTokenLiteral;
  uint8_t value = 0;
  uint8_t mask = 0;
  bool neg = false;
  uint32_t n = 0;      // skip count
  uint32_t min = 0;    // gap
  uint32_t max = 0;    // gap; kUnbounded when open
  uint32_t width = 0;  // alternatives
  uint32_t altAt = 0;
  uint32_t altCount = 0;
};

struct tokenList {
  std::vector<token> tokens;
  std::string alts;  // the alternatives of every token, back to back

  std::string_view altSet(const token& t) const {
    return std::string_view(alts).substr(t.altAt, static_cast<size_t>(t.altCount) * t.width);
  }
};

// A compiled segment before it enters the tables.
struct rawSegment {
  std::string prog;
  uint32_t length = 0;
  int32_t anchor = -1;  // offset of the anchor window in the segment
  uint8_t anchorLen = 0;  // 4 or 2
  uint32_t key = 0;       // anchor window read big-endian, folded when case-insensitive
  uint32_t gapMin = 0;
  uint32_t gapMax = 0;
};

// Segments longer than this are refused: they would never fit a sane file window.
inline constexpr uint64_t kMaxSegmentLength = 1 << 20;

base::Result<tokenList> tokenize(std::string_view body);
// The inside of a {..} or [..] range: (low, high).
base::Result<std::pair<uint32_t, uint32_t>> parseRange(std::string_view text);
// The wide (UTF-16LE-like) form: every byte followed by 0x00.
tokenList widen(const tokenList& list);
base::Result<std::vector<rawSegment>> compileBody(std::string_view body, bool wide, bool caseInsensitive);
rawSegment compileSegment(const tokenList& list, size_t first, size_t end, bool caseInsensitive);

bool weakAnchor(std::string_view window);
int anchorScore(std::string_view window);
bool hexValue(char c, uint8_t& nibble);

}  // namespace clamav
