// Pure conversions of what system tools print and logs hold into the
// engine's evidence. They run nothing and read no file; lines that do not fit
// are skipped and no parser fails. Each makes one pass over its input.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"
#include "internal/ids/engine.h"
#include "internal/winaudit/events.h"

namespace ids {

// One log line (journal message with "sshd " in front, or an authentication
// log line): a failed or accepted OpenSSH login, or an "SVIDS " kernel line
// of the IDS firewall table; none when the line is not evidence. A login's
// source is the address in sshd's own closing "from ADDRESS port N ssh2"
// (any zone dropped), never one in the user name the client chose.
std::optional<Observation> TextRecord(std::string_view id, std::string_view line, base::Time at,
                                      std::string_view sensor);

// Windows security events (4624, 4625, 5152, 5157) as observations, in record order.
std::vector<Observation> Windows(const std::vector<winaudit::SecurityEvent>& events);

// "address:port", the address maybe in brackets and with an IPv6 zone; the
// port from 1 to 65535.
std::optional<AddrPort> endpoint(std::string_view text);

// The TCP table of "ss -H -a -n -t -p" ("linux") or "netstat -a -n -o"
// ("windows"); established and connecting sockets, in line order. ss's PID
// is that of the first process listed, read after its quoted name.
std::vector<Connection> ParseTable(std::string_view platform, std::string_view text);

// The TCP sockets of "lsof -nP -iTCP".
std::vector<Connection> ParseLsof(std::string_view text);

// "ps -axo pid=,lstart=,comm=": Process and StartedAt by PID, start times
// read in the zone offset of now.
std::map<int, Connection> ParseProcesses(std::string_view text, base::Time now);

// 1 to 12 for "Jan" to "Dec", else 0.
int monthNumber(std::string_view name);

// The fields of a line: runs of characters between ASCII white space
// (blanks, tabs, and the carriage return of Windows output).
std::vector<std::string_view> fields(std::string_view line);

}  // namespace ids
