// "vantor-agent local": a client of the running service's control socket.
#pragma once

#include <string>
#include <vector>

namespace cli {

// The control socket's path: the fixed one, or the test override in
// VANTOR_AGENT_SOCKET.
std::string LocalSocketPath();

// Sends one operation to the service and prints its answer as one JSON
// line. Returns 0 when the operation succeeded, 1 when it was refused or the
// service did not answer, 2 for a usage error.
int LocalCommand(const std::vector<std::string>& args);

}  // namespace cli
