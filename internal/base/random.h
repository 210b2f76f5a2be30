// Random values from the kernel's source (getrandom), for names, nonces and
// hash seeds. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace base {

// 64 random bits, never 0; waits for the source when it is not ready yet.
uint64_t RandomSeed();

// bytes random bytes in lower-case hex; an interrupted read is retried. The
// error is the source's errno under what.
Result<std::string> RandomHex(size_t bytes, std::string_view what);

}  // namespace base
