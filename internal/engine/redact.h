// The one way text taken from a file is made fit for an event or a
// detection: no user names, no URL credentials, no control characters, one
// line, and a bounded length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace engine {

class patternRegistry;

// Replaces user folders (/Users/x, /home/x, C:\Users\x) with "~" and URL
// credentials with "[redacted]", turns control characters into spaces,
// collapses white space, trims, and cuts the result to n UTF-16 units, the
// last of them "…" when it was cut.
std::string redactText(std::string_view text, size_t n);

// Start-up registration of the redaction patterns (see builtin_patterns.h).
void registerRedactPatterns(patternRegistry& registry);

}  // namespace engine
