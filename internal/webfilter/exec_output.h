// The command function through which the agent reads system settings outside
// the plan runners (DNS settings, VPN detection, firewall profiles).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace webfilter {

// Runs name (looked up in PATH when bare) with arguments, killed with its
// process group when ctx ends, and returns its standard output. A failure
// (not started, non-zero exit, ended) reads "name: cause: stderr" with the
// standard error trimmed; standard output never enters the error, and the
// error wraps the cause (the context's reason among them).
base::Result<std::string> ExecOutput(const base::Context& ctx, std::string_view name,
                                     const std::vector<std::string>& arguments);

}  // namespace webfilter
