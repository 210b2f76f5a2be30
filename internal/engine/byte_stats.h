// Byte statistics shared by format detection and the fact groups.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace engine {

std::array<uint64_t, 256> byteHistogram(std::string_view bytes);
// Bits per byte, 0 to 8, rounded to 4 decimals.
double shannonEntropy(std::string_view bytes);
// Share of tab, line feed, carriage return and 0x20..0x7E, rounded to 4 decimals.
double printableRatio(std::string_view bytes);
// Share of zero bytes, rounded to 4 decimals.
double zeroRatio(std::string_view bytes);

}  // namespace engine
