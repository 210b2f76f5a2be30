// Lexical path helpers with the rules that scan keys and decoy paths rely on.
#pragma once

#include <string>
#include <string_view>

namespace detect {

// The last element of path, trailing slashes ignored; "" gives "." and a
// path of slashes only gives "/".
std::string baseName(std::string_view path);

}  // namespace detect
