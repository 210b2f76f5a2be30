// ELF parser (both classes, both byte orders): fills the `elf` group of the facts document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/engine/facts_value.h"
#include "internal/engine/reader.h"
#include "internal/engine/scan_context.h"

namespace engine {

// The work one parse did, for tests that bound it.
struct elfWork {
  int64_t entropyBytes = 0;  // bytes read to measure section entropy
};

// Raises parseError when the identification or file header cannot be read;
// lets deadlineExceeded through. maxSection caps the bytes of one section
// measured for entropy.
Fact parseELF(const scanCtx& ctx, std::string_view bytes, int64_t maxSection, elfWork* work = nullptr);

// The GNU build id (lower-case hexadecimal) among the notes at [offset, offset+size), or "".
std::string parseBuildID(const scanCtx& ctx, const reader& r, int64_t offset, int64_t size);

// "upx", or "upx" and one decimal digit, in any case.
bool isUPXName(std::string_view name);
// A UPX name, ".packed" or ".upx", in any case.
bool isELFPackerName(std::string_view name);

}  // namespace engine
