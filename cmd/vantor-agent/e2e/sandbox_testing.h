// The suite's own namespaces. The test process leaves the machine's network
// and mount namespaces at start: its network namespace is the console's
// (198.51.100.1), and the agent's network namespace (198.51.100.2) is joined
// to it by a veth pair. In the private mount namespace a tmpfs covers /run
// (the control socket, and the agent's namespace handle), /etc/hosts names
// the console "console.test", and the system CA bundle path holds the system
// bundle plus the CA of every test console made. Needs root.
#pragma once

#include <string>
#include <vector>

#include "internal/base/exec.h"
#include "internal/testconsole/console.h"

namespace e2e {

inline constexpr char kConsoleAddress[] = "198.51.100.1";
inline constexpr char kAgentAddress[] = "198.51.100.2";
inline constexpr char kConsoleName[] = "console.test";
inline constexpr char kAgentNamespace[] = "vantor-e2e-agent";

// Enters the namespaces and makes the mounts; on failure, the reason. Call
// it once, before any other task starts.
std::string EnterSandbox();

// Adds the authority of console to the bundle the agent trusts.
void TrustConsole(const testconsole::Console& console);

// argv run inside the agent's network namespace.
std::vector<std::string> InAgentNamespace(std::vector<std::string> argv);

// Whether the agent's namespace holds the nft table ("inet vantor_isolate").
bool AgentHasTable(const std::string& table);

// Whether a TCP connection from the agent's namespace to address:port
// completes within a second.
bool ConnectsFromAgent(const std::string& address, int port);

// A TCP port listening on the console's address that never accepts (the
// kernel completes connections all the same); closed on destruction.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace e2e
