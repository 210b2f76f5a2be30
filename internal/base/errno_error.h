// Errors built from a failed system call: a Spanish prefix, the system's own
// text, and the errno value kept as a detail so callers can tell causes apart.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace base {

// The errno value behind an error, found with Error::As<Errno>().
struct Errno : ErrorDetail {
  explicit Errno(int code) : code(code) {}
  int code;
};

// The system's own text for code, with the Errno detail.
Error SystemError(int code);

// "prefix: <system text for code>".
Error ErrnoError(std::string_view prefix, int code);

// True when the error comes from a file or folder that does not exist.
bool IsNotExist(const Error& error);

}  // namespace base
