/*
 * Turns signed text into typed documents and refuses at the first check that fails. VerifySigned
 * tests the signature over the context plus the still encoded payload, and OpenSigned then parses
 * the decoded bytes. The three openers go on to the kind, then to addressee and expiry or to the
 * version. The kind has to be tested even under a valid signature, because commands, policies and
 * removal codes share one context. No state is kept: the caller supplies the time and the applied
 * version.
 */
#include "internal/protocol/signed.h"

#include "internal/base/encoding.h"
#include "internal/protocol/validation.h"

namespace protocol {

namespace {

// The payload of a removal code.
struct RemovalCode {
  std::string Kind;
  std::string AgentID;
  base::Time ExpiresAt;
  static constexpr auto json_fields() {
    return fields(field("kind", &RemovalCode::Kind), field("agentId", &RemovalCode::AgentID),
                  field("expiresAt", &RemovalCode::ExpiresAt));
  }
};

}  // namespace

base::Result<base::PublicKey> ParsePublicKey(std::string_view pem) { return base::ParsePKIXPublicKeyPEM(pem); }

base::Result<std::string> VerifySigned(const base::PublicKey& key, std::string_view context, std::string_view payload,
                                       std::string_view signature) {
  auto sig = base::Base64RawUrlDecode(signature);
  if (!sig) return base::Fail(base::Error::Wrap("firma mal codificada", sig.error()));
  std::string message(context);
  message += payload;
  if (!base::Verify(key, message, *sig)) return base::Fail("firma inválida");
  // Decoding waits until the signature holds, so an altered payload reports a bad signature even
  // when its encoding is broken too.
  auto document = base::Base64RawUrlDecode(payload);
  if (!document) return base::Fail(base::Error::Wrap("documento mal codificado", document.error()));
  return document;
}

base::Result<Command> OpenCommand(const base::PublicKey& key, std::string_view payload, std::string_view signature,
                                  std::string_view agentID, const base::Time& now) {
  Command cmd;
  if (auto s = OpenSigned(key, kFleetContext, payload, signature, cmd); !s) return base::Fail(s.error());
  if (cmd.Kind != "command") return base::Fail("el documento no es un comando");
  if (cmd.AgentID != agentID) return base::Fail("el comando es para otro agente");
  // The expiry instant itself is already too late: a command expiring at 00:00:01 opens at
  // 00:00:00 and is refused from 00:00:01 on.
  if (!now.Before(cmd.ExpiresAt)) return base::Fail("el comando venció");
  return cmd;
}

base::Result<Policy> OpenPolicy(const base::PublicKey& key, std::string_view payload, std::string_view signature,
                                int64_t appliedVersion) {
  Policy policy;
  if (auto s = OpenSigned(key, kFleetContext, payload, signature, policy); !s) return base::Fail(s.error());
  if (policy.Kind != "policy") return base::Fail("el documento no es una política");
  // Compared before the IDS section, so an outdated policy reports its age even if its settings
  // are also bad.
  if (policy.Version < appliedVersion) {
    return base::Fail("política " + std::to_string(policy.Version) + " más antigua que la " +
                      std::to_string(appliedVersion) + " aplicada");
  }
  // Only checked here: consumers normalise the section themselves.
  if (auto ids = NormalizeIDS(policy.Document.IDS); !ids.status) return base::Fail(ids.status.error());
  return policy;
}

base::Status CheckRemovalCode(const base::PublicKey& key, std::string_view code, std::string_view agentID,
                              const base::Time& now) {
  // Base64url has no dot, so the first one ends the payload. Any further dot stays in the
  // signature part and makes its decoding fail.
  size_t dot = code.find('.');
  if (dot == std::string_view::npos) return base::Fail("código mal formado");
  RemovalCode removal;
  if (auto s = OpenSigned(key, kFleetContext, code.substr(0, dot), code.substr(dot + 1), removal); !s) return s;
  if (removal.Kind != "uninstall") return base::Fail("el documento no es un código de desinstalación");
  if (removal.AgentID != agentID) return base::Fail("el código es para otro equipo");
  if (!now.Before(removal.ExpiresAt)) return base::Fail("el código venció");
  return {};
}

}  // namespace protocol
