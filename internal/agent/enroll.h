// Enrolment: turns an enrolment token into an agent identity saved in the
// state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/state.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace agent {

// What the agent sends to "/v1/fleet/enroll".
struct EnrollRequest {
  std::string AgentVersion;
  std::string Arch;
  std::string Hostname;
  std::string Platform;
  std::string Token;
  static constexpr auto json_fields() {
    using namespace base::json;
    return fields(field("agentVersion", &EnrollRequest::AgentVersion), field("arch", &EnrollRequest::Arch),
                  field("hostname", &EnrollRequest::Hostname), field("platform", &EnrollRequest::Platform),
                  field("token", &EnrollRequest::Token));
  }
};

// The scheme (lower case), host (without port or brackets) and port (0 when
// none is written) of a console address; nullopt when it does not parse or
// names no host.
struct serverAddress {
  std::string scheme;
  std::string host;
  int64_t port = 0;
};
std::optional<serverAddress> parseServer(std::string_view url);

// Enrols with the console at server using token and saves the new identity
// at statePath. Plain HTTP is refused unless the host is loopback or
// VANTOR_AGENT_ALLOW_HTTP is "1"; a refused address contacts nothing. An
// answer without a usable Ed25519 key saves nothing. A save failure is
// returned as the error (the state is then discarded).
base::Result<State> Enroll(const base::Context& context, std::string_view server, std::string_view token,
                           const std::string& statePath);

}  // namespace agent
