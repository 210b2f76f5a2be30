// The small commands of the common path: once, enroll, configure, status,
// cleanup, authorize-removal and prefilter. Each returns the process's exit
// status or ends the process through the fatal log path.
#pragma once

#include "common_flags.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cli {

int Once(const base::Context& context, const CommonFlags& flags);
int Enroll(const base::Context& context, const CommonFlags& flags);
int Configure(const CommonFlags& flags);
int Status(const CommonFlags& flags);
int Cleanup(const base::Context& context, const CommonFlags& flags);
int AuthorizeRemoval(const CommonFlags& flags);
// Returns the error that ended the pre-filter service.
base::Status Prefilter(const base::Context& context, const CommonFlags& flags);

}  // namespace cli
