// Numeric fields and the checksum of a 512-byte tar header, shared by the tar
// parser and format detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

inline constexpr size_t kTarBlockSize = 512;

// A numeric header field of width bytes at offset: octal digits (padded with
// blanks or zero bytes), or a base-256 number when its first byte has the high
// bit. Empty means a field that is not a number, or one too large to hold.
std::optional<int64_t> tarOctal(std::string_view bytes, size_t offset, size_t width);

// True when the checksum field equals the sum of the header's bytes, with the
// checksum field itself counted as blanks.
bool validTarChecksum(std::string_view header);

}  // namespace engine
