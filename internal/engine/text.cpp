#include "internal/engine/text.h"

#include <cmath>

namespace engine {

std::string latin1(std::string_view bytes) {
  size_t high = 0;
  for (unsigned char c : bytes) high += c >= 0x80;
  if (high == 0) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

double roundTo(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;  // std::round takes halves away from zero
}

}  // namespace engine
