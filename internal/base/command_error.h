// The one error text of a failed external command, shared by every runner
// that reports a child's failure with its output.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace base {

// "name: cause: output", with the output trimmed of white space at both ends
// (so it ends in ": " when there is none). The result wraps cause, so Is()
// still finds what cause wraps, such as the context's cancellation.
Error CommandFailed(std::string_view name, const Error& cause, std::string_view output);

}  // namespace base
