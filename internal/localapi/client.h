// The client of the local control socket: one request line, one answer line.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/localapi/wire.h"

namespace localapi {

// Sends one request to the service at socketPath and returns its answer.
// Empty arguments are left out of the request; policy must be JSON text when
// given. The exchange has 50 s and reads at most 1 MiB of answer; ending ctx
// ends it early. Errors: the dial's, the write's, the read's (also a service
// that closes without answering), or the answer's decoding.
base::Result<Response> Call(const base::Context& ctx, const std::string& socketPath, std::string op,
                            std::string token, std::string server, std::string code, std::string_view policy);

}  // namespace localapi
