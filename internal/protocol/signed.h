// Signed envelopes: an Ed25519 signature over a context line followed by the
// payload text exactly as it travels (unpadded base64url of a JSON document).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/ed25519.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/protocol/records.h"

namespace protocol {

// Context lines, each ending in a line feed.
inline constexpr std::string_view kFleetContext = "vantor-fleet-v1\n";
inline constexpr std::string_view kDefinitionsContext = "vantor-definitions-v1\n";
inline constexpr std::string_view kReleaseContext = "vantor-release-v1\n";

// The console's key from PEM text holding a PKIX Ed25519 public key.
base::Result<base::PublicKey> ParsePublicKey(std::string_view pem);

// Checks the signature and returns the decoded payload bytes.
base::Result<std::string> VerifySigned(const base::PublicKey& key, std::string_view context, std::string_view payload,
                                       std::string_view signature);

// Verifies a signed envelope and reads its JSON into target.
template <class T>
base::Status OpenSigned(const base::PublicKey& key, std::string_view context, std::string_view payload,
                        std::string_view signature, T& target) {
  auto document = VerifySigned(key, context, payload, signature);
  if (!document) return base::Fail(document.error());
  return base::json::Unmarshal(*document, target);
}

template <class T>
base::Status Open(const base::PublicKey& key, std::string_view context, const Envelope& envelope, T& target) {
  return OpenSigned(key, context, envelope.Payload, envelope.Signature, target);
}

base::Result<Command> OpenCommand(const base::PublicKey& key, std::string_view payload, std::string_view signature,
                                  std::string_view agentID, const base::Time& now);
// A policy older than appliedVersion is refused; the same version is accepted.
base::Result<Policy> OpenPolicy(const base::PublicKey& key, std::string_view payload, std::string_view signature,
                                int64_t appliedVersion);
// No error authorises the removal of the agent.
base::Status CheckRemovalCode(const base::PublicKey& key, std::string_view code, std::string_view agentID,
                              const base::Time& now);

}  // namespace protocol
