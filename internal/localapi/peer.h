// Who is on the other end of a local connection, as the kernel tells it; the
// request itself never says who the caller is.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace localapi {

// The caller as the server identified it; not on the wire.
struct Peer {
  std::string User;  // account name, or "uid N" when there is none
  bool Admin = false;
};

// A connected peer's identity at connect time: its user id and its groups,
// the credential's group first, then the supplementary ones.
struct PeerCredentials {
  uid_t UID = 0;
  std::vector<gid_t> Groups;
};

// Reads a connected socket's peer credentials. The Linux form is
// ReadPeerCredentials; tests put fakes in its place.
using CredentialsReader = std::function<base::Result<PeerCredentials>(int fd)>;

// SO_PEERCRED plus SO_PEERGROUPS. Thread-safe.
base::Result<PeerCredentials> ReadPeerCredentials(int fd);

// The administrators' group.
inline constexpr gid_t kAdminGroup = 80;
// How many of the peer's groups are looked at, as the credential record holds.
inline constexpr size_t kPeerGroupsLooked = 16;

// User id 0, or the administrators' group among the first groups looked at.
bool isAdmin(const PeerCredentials& credentials);

// The account name of uid, or "uid " and the decimal id when the system has
// none. May block on the user database; thread-safe.
std::string userName(uid_t uid);

// Peer{userName, isAdmin} of the credentials.
Peer peerOf(const PeerCredentials& credentials);

}  // namespace localapi
