#include "internal/engine/reader.h"

#include "internal/engine/text.h"

namespace engine {

void reader::fail() const {
  throw parseError("Lectura fuera de límites en " + std::string(region_));
}

std::string reader::cstring(int64_t offset, int64_t max) const {
  if (offset < 0 || offset > size()) fail();
  std::string_view rest = data_.substr(static_cast<size_t>(offset));
  if (max >= 0 && static_cast<uint64_t>(max) < rest.size()) rest = rest.substr(0, static_cast<size_t>(max));
  size_t nul = rest.find('\0');
  if (nul != std::string_view::npos) rest = rest.substr(0, nul);
  return latin1(rest);
}

}  // namespace engine
