// Where a signature may start in a file: ClamAV's offset notation.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"

namespace clamav {

// Offset kinds, as ClamAV writes them.
enum : uint8_t {
  kOffsetAny = 0,       // "*" or empty
  kOffsetAbsolute = 1,  // n
  kOffsetEOF = 2,       // EOF-n
  kOffsetEP = 3,        // EP+n, EP-n
  kOffsetSection = 4,   // Sx+n
  kOffsetLastSection = 5,  // SL+n
  kOffsetInSection = 6,    // SEx
};

// A parsed offset; shift is the largest extra distance after the start.
struct offset {
  uint8_t kind = kOffsetAny;
  uint16_t section = 0;
  int32_t n = 0;
  uint32_t shift = 0;

  friend bool operator==(const offset&, const offset&) = default;
};

base::Result<offset> parseOffset(std::string_view text);

// Target types that body and logical signatures may name: 0 to 12 but mail (4) and 8.
bool supportedTarget(int64_t target);

// The one error value every refused body or offset shares; callers only count the line.
const base::Error& errUnsupportedSyntax();

// Decimal helpers shared by the line parsers: digits only, no sign unless stated.
bool parseUint32(std::string_view text, uint32_t& out);
// An optional "+" or "-" followed by digits, within the range of int32_t / int64_t.
bool parseInt32(std::string_view text, int32_t& out);
bool parseInt64(std::string_view text, int64_t& out);

}  // namespace clamav
