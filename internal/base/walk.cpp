#include "internal/base/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "internal/base/files.h"
#include "internal/base/folder_names.h"

namespace base {
namespace {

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
      // No-follow: a folder swapped for a link since the lstat is not entered.
      UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!folder) {
        unreadable(path);
        continue;
      }
      FolderNames listed = ListFolderNames(folder.get());
      if (!listed.status) unreadable(path);  // the names read before the failure are still walked
      // Pushed last-first so that the first name comes out first.
      for (auto it = listed.names.rbegin(); it != listed.names.rend(); ++it) pending.push_back(join(path, *it));
    } else if (S_ISREG(info.st_mode) && !file(path)) {
      return false;
    }
  }
  return true;
}

}  // namespace base
