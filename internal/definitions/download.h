// Fetches the console's current definitions package: the signed manifest,
// then each file for the agent, then the package is built and self-tested.
// Nothing is written anywhere; a failed download changes nothing.
#pragma once

#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/definitions/definitions.h"

namespace definitions {

struct Source {
  std::string Server;  // the console's base address, possibly with a path
  std::string Token;   // the agent's token; empty: the public endpoint
  // Not owned; null takes a client with the default proxy and redirect
  // policy ("Authorization" is never sent on to another host).
  const base::http::Client* Client = nullptr;

  // A GET of Server (without one trailing "/") joined with path, reading at
  // most maxBody bytes of the answer. "Authorization: Agent <token>" is sent
  // only when authorise is set and there is a token.
  base::Result<base::http::Response> get(const base::Context& context, const std::string& path, bool authorise,
                                         int64_t maxBody) const;
};

// A newer, valid package, or none when the console has none for this agent,
// it is not newer than checks.Loaded or it needs a newer agent.
base::Result<std::optional<Package>> Download(const base::Context& context, const Source& source,
                                              const Checks& checks);

}  // namespace definitions
