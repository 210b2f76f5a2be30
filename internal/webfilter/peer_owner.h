// Who holds the other end of a TCP connection from this computer, as the
// kernel's socket table tells: a local user can connect from any loopback
// address, so only the socket's owner says whose connection it is.
#pragma once

#include <sys/types.h>

#include <optional>

namespace webfilter {

// The user whose open socket is the other end of the connected TCP socket fd
// (IPv4 or IPv6); nullopt when the kernel names none: a socket of another
// computer, one closed already, or a system without the lookup. Never
// blocks. Thread-safe.
std::optional<uid_t> localPeerOwner(int fd);

}  // namespace webfilter
