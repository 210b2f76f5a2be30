// The sockets that wait for connections, read from each platform's own tool.
// Best effort: a missing tool or an unreadable line gives fewer records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/posture/system.h"
#include "internal/protocol/records.h"

namespace posture {

// The platform's listeners, sorted by port and then by protocol and address,
// one per protocol, address and port, at most kMaxPorts; none for an
// unknown platform word.
std::vector<protocol::ListeningPort> listeningPorts(const System& system, std::string_view platform);

// Sorts, drops repeats of the same protocol, address and port, and caps.
void sortPorts(std::vector<protocol::ListeningPort>& ports);

struct Endpoint {
  std::string address;  // as written, zone dropped; "0.0.0.0" for every address
  int port = 0;         // 1 to 65535
};

// A local-address column ("*:22", "[::1]:631", "127.0.0.1.631",
// "[fe80::1%en0]:5353"); none when it names no address and port.
std::optional<Endpoint> splitEndpoint(std::string_view text);

// "lsof -nP -iTCP -sTCP:LISTEN -iUDP".
std::vector<protocol::ListeningPort> parseLsof(std::string_view output);
// "ss -H -l -n -t -u -p".
std::vector<protocol::ListeningPort> parseSS(std::string_view output);
// "netstat -a -n -o".
std::vector<protocol::ListeningPort> parseNetstat(std::string_view output);

}  // namespace posture
