#include "internal/detect/canaries.h"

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

// The mode a rewrite gives the decoy: that of the regular file it replaces,
// else 0644.
mode_t decoyMode(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 0777;
  return 0644;
}

}  // namespace

std::string canaryContent(const std::string& folder) {
  return "PK Sentrovane decoy file. Do not edit.\n" + base::Sha256Hex("vantor-canary|" + folder) + "\n";
}

void removeDecoy(const std::string& path, const std::string& sha256) {
  auto current = hashFile(path);
  if (current && *current == sha256) ::unlink(path.c_str());
}

std::vector<protocol::Event> Canaries::Check(const std::vector<std::string>& folders) {
  std::vector<protocol::Event> events;
  std::set<std::string> wanted;
  for (const std::string& folder : folders) {
    const std::string path = decoyPath(folder);
    wanted.insert(path);
    if (auto recorded = Hashes.find(path); recorded != Hashes.end()) {
      auto current = hashFile(path);
      if (current && *current == recorded->second) continue;  // intact
      const std::string state = !current && base::IsNotExist(current.error()) ? kDeleted : kModified;
      auto [last, fresh] = reported_.try_emplace(path, state);
      if (fresh || last->second != state) {
        last->second = state;
        events.push_back(canaryEvent(folder, path, state));
      }
    }
    const std::string content = canaryContent(folder);
    if (base::WriteFileAtomic(path, content, decoyMode(path))) {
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
