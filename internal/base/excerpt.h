// What error messages quote of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The most bytes of outside text (a peer's answer, a token) that an error
// message quotes.
inline constexpr size_t kExcerptBytes = 200;

// text when it has at most kExcerptBytes bytes; otherwise its first bytes,
// cut before a UTF-8 sequence, followed by "…". Error messages quote outside
// text through it, so that a hostile peer cannot make them long.
std::string Excerpt(std::string_view text);

}  // namespace base
