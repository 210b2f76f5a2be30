// One exchange with an upstream DNS server, over UDP or TCP, bounded by a
// time limit and ended early when wake (if any) is signalled.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/webfilter/netaddr.h"
#include "internal/webfilter/serving.h"

namespace webfilter {

// Sends message from a new socket and returns the first datagram of at
// least 12 bytes with the query's ID and QR set; other datagrams are ignored.
base::Result<std::string> exchangeUDP(const AddrPort& address, std::string_view message, std::chrono::nanoseconds limit,
                                      const wakeFd* wake);
// Connects within limit, then writes the framed message and reads one framed
// answer within twice the limit; the answer's ID is not compared.
base::Result<std::string> exchangeTCP(const AddrPort& address, std::string_view message, std::chrono::nanoseconds limit,
                                      const wakeFd* wake);

// TCP framing: a 2-byte big-endian length, then the message.
base::Result<std::string> readTCPMessage(int fd, Deadline deadline, const wakeFd* wake);
base::Status writeTCPMessage(int fd, std::string_view message, Deadline deadline, const wakeFd* wake);

}  // namespace webfilter
