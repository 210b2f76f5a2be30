#include "internal/engine/reader.h"

#include <algorithm>

#include "internal/engine/text.h"

namespace engine {

void reader::fail() const {
  throw parseError("Lectura fuera de límites en " + std::string(region_));
}

std::string reader::cstring(int64_t offset, int64_t max) const {
  if (offset < 0 || offset > size()) fail();
  std::string_view rest = data_.substr(static_cast<size_t>(offset));
  // max caps the text; a negative max allows no bytes rather than all of them.
  rest = rest.substr(0, static_cast<size_t>(std::max<int64_t>(max, 0)));
  size_t nul = rest.find('\0');
  if (nul != std::string_view::npos) rest = rest.substr(0, nul);
  return latin1(rest);
}

}  // namespace engine
