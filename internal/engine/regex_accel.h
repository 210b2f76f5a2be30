// A rewrite of RE2 pattern text that keeps every match and lets RE2 skip to
// the pattern's first literal: RE2 accelerates a search for a literal only
// when it stands first in the pattern, not inside a repeated group.
#pragma once

#include <string>
#include <string_view>

namespace engine {

// A pattern that begins (after its flags, as in "(?i)") with a repeated
// non-capturing group whose text starts with a literal character,
// "(?:X){n,m}" with n >= 1, becomes "(?:X)(?:X){n-1,m-1}" ("{n}", "{n,}" and
// "+" alike, a lazy "?" kept); any other pattern, and any text this does not
// read plainly, comes back unchanged. Pure; any thread.
std::string withLeadingRepeatUnrolled(std::string_view re2Text);

}  // namespace engine
