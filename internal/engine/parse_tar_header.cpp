/*
 * Reads numbers from tar header fields and checks a header's checksum. The high bit of a field's
 * first byte selects between the base-256 and the octal reader, and both return nothing rather
 * than a wrapped value. The checksum test reads its recorded value through the same entry point.
 */
#include "internal/engine/parse_tar_header.h"

#include "internal/engine/text.h"

namespace engine {
namespace {

constexpr int64_t kBase256Limit = int64_t{1} << 53;
constexpr size_t kChecksumOffset = 148;
constexpr size_t kChecksumWidth = 8;

std::optional<int64_t> base256(std::string_view field) {
  // Drops the marker bit and keeps the other seven as the top of the number. The field must not be
  // empty.
  int64_t value = static_cast<uint8_t>(field[0]) & 0x7F;
  for (size_t i = 1; i < field.size(); ++i) {
    // Tested before each multiplication: a value below 2^53 times 256 still fits in 64 bits.
    if (value >= kBase256Limit) return std::nullopt;
    value = value * 256 + static_cast<uint8_t>(field[i]);
  }
  // The loop does not test the value after the last byte.
  if (value >= kBase256Limit) return std::nullopt;
  return value;
}

// Each byte is a Latin-1 character, so byte values are the code points that
// isJSSpace judges.
std::optional<int64_t> octal(std::string_view field) {
  while (!field.empty() && (field.back() == '\0' || field.back() == ' ')) field.remove_suffix(1);
  while (!field.empty() && isJSSpace(static_cast<uint8_t>(field.front()))) field.remove_prefix(1);
  while (!field.empty() && isJSSpace(static_cast<uint8_t>(field.back()))) field.remove_suffix(1);
  // A field with nothing left after trimming reads as 0.
  int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '7') return std::nullopt;
    // At most 2^60 - 1 may pass, as eight times that plus 7 is exactly INT64_MAX.
    if (value > (INT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + (c - '0');
  }
  return value;
}

}  // namespace

std::optional<int64_t> tarOctal(std::string_view bytes, size_t offset, size_t width) {
  // Subtracting after the first test avoids a sum that could wrap around.
  if (offset > bytes.size() || width > bytes.size() - offset) return std::nullopt;
  std::string_view field = bytes.substr(offset, width);
  if (!field.empty() && (static_cast<uint8_t>(field[0]) & 0x80)) return base256(field);
  return octal(field);
}

// Only the unsigned-byte sum counts here, unlike the ClamAV container reader
// (clamav/archive.cpp), which also accepts old tar programs' signed sums.
bool validTarChecksum(std::string_view header) {
  if (header.size() < kTarBlockSize) return false;
  header = header.substr(0, kTarBlockSize);
  std::optional<int64_t> recorded = tarOctal(header, kChecksumOffset, kChecksumWidth);
  if (!recorded) return false;
  int64_t sum = 0;
  for (size_t i = 0; i < kTarBlockSize; ++i) {
    bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumWidth;
    sum += inField ? ' ' : static_cast<uint8_t>(header[i]);
  }
  return sum == *recorded;
}

}  // namespace engine
