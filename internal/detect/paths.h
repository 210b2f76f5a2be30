// Lexical path helpers with the rules that scan keys and decoy paths rely on.
#pragma once

#include <string>
#include <string_view>

namespace detect {

// The shortest path naming the same place by lexical processing alone: no
// repeated "/", no "." element, ".." resolved against the element before it
// (and dropped right after the root), no trailing "/"; "" becomes ".".
std::string cleanPath(std::string_view path);

// The last element of path, trailing slashes ignored; "" gives "." and a
// path of slashes only gives "/".
std::string baseName(std::string_view path);

}  // namespace detect
