#include "internal/base/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace base {
namespace {

// The names in a folder, sorted by their bytes; none when it cannot be listed.
std::optional<std::vector<std::string>> sortedEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

}  // namespace

bool WalkFiles(const std::string& root, const WalkFileFn& file, const WalkErrorFn& unreadable) {
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string path = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      unreadable(path);
    } else if (S_ISDIR(info.st_mode)) {
      auto names = sortedEntries(path);
      if (!names) {
        unreadable(path);
        continue;
      }
      // Pushed last-first so that the first name comes out first.
      for (auto it = names->rbegin(); it != names->rend(); ++it) pending.push_back(join(path, *it));
    } else if (S_ISREG(info.st_mode) && !file(path)) {
      return false;
    }
  }
  return true;
}

}  // namespace base
