/*
 * Finds the last element from the text alone: "/a/b/" loses its trailing slash, then yields "b".
 */
#include "internal/detect/paths.h"

namespace detect {

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace detect
