#include "internal/base/errno_error.h"

#include <cerrno>
#include <memory>
#include <system_error>

namespace base {

Error SystemError(int code) {
  // generic_category() gives the strerror text without strerror's shared buffer.
  return Error(std::generic_category().message(code), std::make_shared<const Errno>(code));
}

Error ErrnoError(std::string_view prefix, int code) { return Error::Wrap(prefix, SystemError(code)); }

bool IsNotExist(const Error& error) {
  const Errno* detail = error.As<Errno>();
  return detail != nullptr && detail->code == ENOENT;
}

}  // namespace base
