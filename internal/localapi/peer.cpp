/*
 * Finds out who is at the other end of a connected Unix socket and whether that user counts as an
 * administrator. ReadPeerCredentials takes the ids from the kernel, and peerOf turns them into a
 * name and a flag. Nothing is kept between calls; each works on its own locals and buffers.
 */
#include "internal/localapi/peer.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/errno_error.h"

namespace localapi {

namespace {

// More than any account line needs; the buffer grows to this on ERANGE.
constexpr size_t kMaxPasswdBuffer = 1 << 20;

// The peer's supplementary groups, which the kernel records at connect time.
base::Result<std::vector<gid_t>> peerGroups(int fd) {
  std::vector<gid_t> groups(kPeerGroupsLooked);
  for (;;) {
    // getsockopt overwrites len with the bytes used or needed, so it is set anew on each pass.
    auto len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return groups;
    }
    // ERANGE tells the size needed; the kernel bounds it by NGROUPS_MAX.
    if (errno != ERANGE || len / sizeof(gid_t) <= groups.size()) {
      return base::Fail(base::ErrnoError("leer los grupos del usuario", errno));
    }
    // The check above lets only a larger size through, so every pass grows the list and the loop
    // cannot spin on one size.
    groups.resize(len / sizeof(gid_t));
  }
}

}  // namespace

base::Result<PeerCredentials> ReadPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Fail(base::ErrnoError("leer las credenciales del usuario", errno));
  }
  auto supplementary = peerGroups(fd);
  if (!supplementary) return base::Fail(supplementary.error());
  // The credential's group goes first so that it stays among those isAdmin looks at, however many
  // others follow.
  PeerCredentials out{.UID = cred.uid, .Groups = {cred.gid}};
  out.Groups.insert(out.Groups.end(), supplementary->begin(), supplementary->end());
  return out;
}

bool isAdmin(const PeerCredentials& credentials) {
  if (credentials.UID == 0) return true;
  size_t looked = std::min(credentials.Groups.size(), kPeerGroupsLooked);
  return std::find(credentials.Groups.begin(), credentials.Groups.begin() + looked, kAdminGroup) !=
         credentials.Groups.begin() + looked;
}

std::string userName(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 4096 is the start then.
  std::string buffer(hint > 0 ? static_cast<size_t>(hint) : 4096, '\0');
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // pw_name points into buffer, so the name is copied into the returned string before buffer
    // goes away.
    if (rc == 0 && found != nullptr) return found->pw_name;
    // Success without an entry means no such account and ends the loop too. From 4096, eight
    // doublings reach the 1 MiB cap, and that try is the last.
    if (rc != ERANGE || buffer.size() >= kMaxPasswdBuffer) break;
    buffer.resize(buffer.size() * 2);
  }
  return "uid " + std::to_string(uid);
}

Peer peerOf(const PeerCredentials& credentials) {
  return Peer{.User = userName(credentials.UID), .Admin = isAdmin(credentials)};
}

}  // namespace localapi
