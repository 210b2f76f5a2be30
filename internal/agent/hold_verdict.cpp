// The sandbox verdict request's nonce and the console's signed verdict,
// checked against the request it answers. Kept apart from the hold driver so
// that they build without the agent.
#include <string>
#include <string_view>

#include "internal/agent/hold_driver.h"
#include "internal/base/random.h"
#include "internal/protocol/signed.h"

namespace agent {
namespace {

constexpr size_t kNonceBytes = 16;

}  // namespace

base::Result<std::string> sandboxNonce() { return base::RandomHex(kNonceBytes, "fuente aleatoria"); }

base::Result<sandboxhold::Reply> openVerdict(const sandboxConsole& console, std::string_view body,
                                             const std::string& sha256, const std::string& nonce) {
  protocol::Envelope envelope;
  if (auto decoded = base::json::Unmarshal(body, envelope); !decoded) return base::Fail(decoded.error());
  sandboxhold::Reply reply;
  if (auto opened = protocol::Open(console.key, protocol::kFleetContext, envelope, reply); !opened) {
    return base::Fail(opened.error());
  }
  if (reply.Kind != "sandbox-verdict" || reply.AgentID != console.agentID || reply.SHA256 != sha256 ||
      reply.Nonce != nonce || !console.now().Before(reply.ExpiresAt)) {
    return base::Fail("veredicto sandbox fuera de contexto o vencido");
  }
  return reply;
}

}  // namespace agent
