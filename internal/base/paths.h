// Lexical operations on slash-separated paths, with Go's path.Clean rules.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The shortest path naming the same place by lexical processing alone: no
// repeated "/", no "." element, ".." resolved against the element before it
// (and dropped right after the root), no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace base
