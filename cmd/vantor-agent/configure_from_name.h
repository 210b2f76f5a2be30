// "vantor-agent configure-from-name": an enrolment request from the token
// that an installer's file name carries.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace cli {

// The one enrolment token in the last part of an installer's path, or empty
// text when there is none, more than one, or one that runs on.
std::string tokenInName(std::string_view name);

// Leaves an enrolment request for the service when the name carries a token
// and the computer is not enrolled (both cases only logged). An empty server
// is the default console. Errors: writing the request.
base::Status configureFromName(const std::string& statePath, std::string_view name, const std::string& server);

}  // namespace cli
