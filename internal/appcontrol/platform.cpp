/*
 * Supplies hooks that refuse with one shared error object, so a caller can recognise the refusal
 * by Is instead of by its text.
 */
#include "internal/appcontrol/platform.h"

namespace appcontrol {

const base::Error& ErrAppControlUnsupported() {
  static const base::Error error("App Control solo existe en Windows");
  return error;
}

Platform WindowsPlatform() {
  return {
      .Deploy = [](std::string_view) -> base::Status { return base::Fail(ErrAppControlUnsupported()); },
      .Remove = []() -> base::Status { return base::Fail(ErrAppControlUnsupported()); },
  };
}

}  // namespace appcontrol
