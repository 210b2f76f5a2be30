// The small commands of the common path: once, enroll, configure, status,
// cleanup, authorize-removal and prefilter. Each returns the process's exit
// status or ends the process through the fatal log path.
#pragma once

#include <string>

#include "common_flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cli {

int Once(const base::Context& context, const CommonFlags& flags);
int Enroll(const base::Context& context, const CommonFlags& flags);
int Configure(const CommonFlags& flags);
int ConfigureFromName(const CommonFlags& flags);
int Status(const CommonFlags& flags);
int Cleanup(const base::Context& context, const CommonFlags& flags);
int AuthorizeRemoval(const CommonFlags& flags);
// Writes "enroll.json" for the service (0600, in the state folder made
// private; a shared folder is refused).
base::Status WriteEnrollment(const std::string& statePath, const std::string& server, const std::string& token);
// Returns the error that ended the pre-filter service.
base::Status Prefilter(const base::Context& context, const CommonFlags& flags);

}  // namespace cli
