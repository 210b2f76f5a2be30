#include "internal/detect/canaries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/base/errno_error.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/paths.h"
#include "internal/detect/clock.h"
#include "internal/detect/file_hash.h"

namespace detect {
namespace {

constexpr const char* kDeleted = "eliminado";
constexpr const char* kModified = "modificado";

std::string decoyPath(const std::string& folder) { return base::CleanPath(folder + "/" + kDecoyName); }

protocol::Event canaryEvent(const std::string& folder, const std::string& path, const std::string& state) {
  protocol::Event event;
  event.Kind = "ransomware.canary";
  event.Severity = "critical";
  event.Technique = "T1486";
  event.Summary = "Archivo señuelo " + state + " en " + folder;
  event.OccurredAt = now();
  event.Details = {{"path", base::json::Value::String(path)}, {"state", base::json::Value::String(state)}};
  return event;
}

// The decoy open for reading, never through a link and never blocking on a
// FIFO, with the SHA-256 of its content.
struct openDecoy {
  base::UniqueFd fd;
  std::string sha256;
};

base::Result<openDecoy> readDecoy(const base::ParentFolder& at, const std::string& path) {
  auto fd = base::OpenNoFollowAt(at.folder.get(), at.name);
  if (!fd) return base::Fail(fd.error());
  auto sha256 = hashOpenFile(fd->get(), path);
  if (!sha256) return base::Fail(sha256.error());
  return openDecoy{std::move(*fd), std::move(*sha256)};
}

// The SHA-256 of the decoy now; a folder that could not be reached fails
// with its own error (missing, or a planted link).
base::Result<std::string> currentHash(const base::Result<base::ParentFolder>& at, const std::string& path) {
  if (!at) return base::Fail(at.error());
  auto decoy = readDecoy(*at, path);
  if (!decoy) return base::Fail(decoy.error());
  return std::move(decoy->sha256);
}

// The mode a rewrite gives the decoy: that of the regular file it replaces,
// else 0644.
mode_t decoyMode(const base::ParentFolder& at) {
  struct stat info {};
  if (::fstatat(at.folder.get(), at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
    return info.st_mode & 0777;
  }
  return 0644;
}

}  // namespace

std::string canaryContent(const std::string& folder) {
  return "PK Sentrovane decoy file. Do not edit.\n" + base::Sha256Hex("vantor-canary|" + folder) + "\n";
}

void removeDecoy(const std::string& path, const std::string& sha256) {
  auto at = base::OpenParentNoFollow(path);
  if (!at) return;
  auto decoy = readDecoy(*at, path);
  if (!decoy || decoy->sha256 != sha256) return;
  // Only while the name still holds the file hashed.
  struct stat hashed {}, named {};
  if (::fstat(decoy->fd.get(), &hashed) != 0 ||
      ::fstatat(at->folder.get(), at->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  if (hashed.st_dev == named.st_dev && hashed.st_ino == named.st_ino) ::unlinkat(at->folder.get(), at->name.c_str(), 0);
}

std::vector<protocol::Event> Canaries::Check(const std::vector<std::string>& folders) {
  std::vector<protocol::Event> events;
  std::set<std::string> wanted;
  for (const std::string& folder : folders) {
    const std::string path = decoyPath(folder);
    wanted.insert(path);
    // The folder is reached without following a link its owner could have
    // put in its place (pointing at a folder of root's), and every step
    // below acts relative to it; a folder reached only through such a link
    // is one where the write fails.
    const auto at = base::OpenParentNoFollow(path);
    if (auto recorded = Hashes.find(path); recorded != Hashes.end()) {
      auto current = currentHash(at, path);
      if (current && *current == recorded->second) continue;  // intact
      const std::string state = !current && base::IsNotExist(current.error()) ? kDeleted : kModified;
      auto [last, fresh] = reported_.try_emplace(path, state);
      if (fresh || last->second != state) {
        last->second = state;
        events.push_back(canaryEvent(folder, path, state));
      }
    }
    if (!at) continue;
    const std::string content = canaryContent(folder);
    if (base::WriteFileAtomicAt(at->folder.get(), at->name, content, decoyMode(*at), path)) {
      if (Hashes.IsNil()) Hashes.MakeEmpty();
      Hashes[path] = base::Sha256Hex(content);
      reported_.erase(path);
    }
  }
  for (auto it = Hashes.begin(); it != Hashes.end();) {
    if (wanted.contains(it->first)) {
      ++it;
      continue;
    }
    removeDecoy(it->first, it->second);
    reported_.erase(it->first);
    it = Hashes.erase(it);
  }
  return events;
}

void Canaries::Remove() {
  for (const auto& [path, sha256] : Hashes) removeDecoy(path, sha256);
  Hashes.clear();
  reported_.clear();
}

}  // namespace detect
