// The server of the local control socket: accepts connections, identifies
// each caller from the kernel's peer credentials, reads one request line and
// answers it through the handler the service passes in.
//
// Any local user may connect (the socket is 0666), so the server bounds what
// callers can take: at most MaxConnections connections are served at once,
// of which AdminConnections only administrators may take, and at most
// MaxConnectionsPerUser of one user id; one over a bound is answered "busy"
// at once, without reading, and closed. So ordinary users holding every
// connection they may never lock an administrator out. Connections are
// served on at most MaxConnections threads, never one thread each beyond.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/localapi/peer.h"
#include "internal/localapi/wire.h"

namespace localapi {

// Where the service listens.
inline constexpr std::string_view kSocketPath = "/var/run/sentrovane-agent.sock";

// Answers one well-formed request. Called concurrently from several
// connections with the server's context; must be thread-safe.
using Handler = std::function<Response(const base::Context& ctx, const Peer& peer, const Request& request)>;

struct ServerOptions {
  // Covers reading the request and writing the answer of one connection.
  std::chrono::nanoseconds ConnectionDeadline = std::chrono::seconds(45);
  size_t MaxConnections = 32;
  size_t MaxConnectionsPerUser = 8;
  // Of MaxConnections, kept for root and the administrators' group.
  size_t AdminConnections = 8;
  CredentialsReader ReadCredentials = ReadPeerCredentials;
};

// Whether a service accepts connections on the socket at path now.
bool ServiceListening(const std::string& path);
// The refusal to take over such a socket.
std::string ServiceListeningText(const std::string& path);

// Serves the Unix stream socket at path until ctx ends, then returns success.
// A leftover socket file is replaced; anything else at path is left alone and
// refused ("<path> existe y no es un socket"), and so is a socket on which a
// service answers (ServiceListeningText). The folder is made 0755 when
// missing, the socket 0666, and the socket file is removed when serving ends.
// Errors: the path cannot be made, bound or given its mode.
//
// Blocks the calling thread. When ctx ends, connections still reading are cut
// off; handlers already running finish and Listen waits for them.
base::Status Listen(const base::Context& ctx, const std::string& path, const Handler& handler,
                    const ServerOptions& options = {});

}  // namespace localapi
