/*
 * Enrolment is one chain of early returns: check the address, post the token, parse the key in the
 * reply, then fill a State and write it to disk. The identity is assembled last, so a failure at
 * an earlier step leaves no half-filled state behind.
 */
#include "internal/agent/enroll.h"

#include <cstdlib>

#include "internal/agent/client.h"
#include "internal/agent/version.h"
#include "internal/host/facts.h"
#include "internal/protocol/records.h"
#include "internal/protocol/signed.h"

namespace agent {

base::Result<State> Enroll(const base::Context& context, std::string_view server, std::string_view token,
                           const std::string& statePath) {
  while (server.ends_with("/")) server.remove_suffix(1);
  const auto address = parseServer(server);
  if (!address) return base::Fail("dirección del servidor no válida");
  if (address->scheme != "https" && !isLoopback(address->host)) {
    const char* allow = std::getenv("VANTOR_AGENT_ALLOW_HTTP");
    if (allow == nullptr || std::string_view(allow) != "1") return base::Fail("el servidor debe usar HTTPS");
  }

  auto client = newClient(nullptr);
  const EnrollRequest request{.AgentVersion = std::string(AgentVersion()),
                              .Arch = std::string(kArch),
                              .Hostname = host::Hostname(),
                              .Platform = std::string(kPlatform),
                              .Token = std::string(token)};
  protocol::EnrollReply reply;
  const std::string base(server);
  if (auto sent = post(context, *client, base + "/v1/fleet/enroll", "", request, reply); !sent) {
    return base::Fail(sent.error());
  }
  // Parsed only as a check; the state keeps the PEM text.
  if (auto key = protocol::ParsePublicKey(reply.PublicKeyPEM); !key) return base::Fail(key.error());

  State state;
  state.Server = base;
  state.AgentID = reply.AgentID;
  state.AgentToken = reply.AgentToken;
  state.PublicKeyPEM = reply.PublicKeyPEM;
  state.Company = reply.Company;
  // The state records a digest of the enrolment token, not the token.
  state.EnrollmentTokenSHA256 = enrollmentTokenSHA256(token);
  if (auto saved = state.Save(statePath); !saved) return base::Fail(saved.error());
  return state;
}

}  // namespace agent
