/*
 * Joins name, cause and trimmed output, as in "tool: failed: no such file", and attaches the
 * cause; empty output leaves a trailing ": ".
 */
#include "internal/base/command_error.h"

#include <string>

#include "internal/base/strings.h"

namespace base {

Error CommandFailed(std::string_view name, const Error& cause, std::string_view output) {
  std::string message(name);
  message += ": ";
  message += cause.message();
  message += ": ";
  message += TrimSpace(output);
  return Error::WithCause(std::move(message), cause);
}

}  // namespace base
