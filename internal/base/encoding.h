// Hex and base64 codecs with Go's decoding rules, so texts accepted or refused
// here are the ones a Go peer accepts or refuses.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view data);
// Upper- or lower-case hex; an odd length or a non-hex character fails.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view data);
// Padding is required; line feeds and carriage returns are skipped; bits left
// over in the last character are ignored, as Go's default decoder does.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet (RFC 4648 section 5) without padding.
std::string Base64RawUrlEncode(std::string_view data);
// "=" is refused like any other foreign character; line feeds and carriage
// returns are skipped; left-over bits are ignored.
Result<std::string> Base64RawUrlDecode(std::string_view text);

}  // namespace base
