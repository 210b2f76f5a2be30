// The packer-marker search shared by the PE and ELF parsers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace engine {

// How far into a file packer markers such as "UPX!" are looked for.
inline constexpr size_t kPackerMarkerSearchBytes = 2 * 1024 * 1024;

inline bool foundInHead(std::string_view bytes, std::string_view needle) {
  return bytes.substr(0, std::min(bytes.size(), kPackerMarkerSearchBytes)).find(needle) != std::string_view::npos;
}

}  // namespace engine
