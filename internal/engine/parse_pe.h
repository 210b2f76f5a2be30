// Windows Portable Executable (PE32 and PE32+) parser: fills the `pe` group
// of the facts document.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "internal/engine/facts_value.h"
#include "internal/engine/scan_context.h"

namespace engine {

// Raises parseError when the headers cannot be read; lets deadlineExceeded
// through. maxSection caps the bytes of one section measured for entropy.
Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection);
// The same, with the current time of the timestamp check given by the caller.
Fact parsePE(const scanCtx& ctx, std::string_view bytes, int64_t maxSection, std::chrono::system_clock::time_point now);

}  // namespace engine
